#!/usr/bin/env bash
# A firmware upgrade through the web on a fresh board, driven with curl from
# inside the program's network namespace: an upload with wrong credentials
# stores nothing; an image made by tools/mkfwimage is accepted, the stages
# the progress callback logs go 4, 2, 0, 1, 4, 5 while GetUpdateProgress,
# polled, shows only stages of that sequence in its order and ends at 5; a
# second upload during the upgrade answers "faild" and leaves no file; the
# inactive application partition holds the payload followed by erased bytes,
# the running one is unchanged, the streams stop, and the watchdog resets the
# board: the program starts again and answers.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
sim="$src/tools/simboard"
mkfw="$src/tools/mkfwimage"
ORV_BOARD_NAME=webupgrade-e2e
. "$src/tests/e2e/onboard.sh"
in_journal() { grep -qE -- "$1" "$R/log/board.log" 2>/dev/null; }

"$sim" init "$R" >/dev/null
# Small application partitions keep the upgrade short: 512 KiB, 8 erase
# blocks. The unit runs from mtd4 (APP0), so the image goes to mtd5 (APP1).
part=$((0x80000))
sed -i -e 's/^mtd4: 00400000/mtd4: 00080000/' -e 's/^mtd5: 00400000/mtd5: 00080000/' "$R/proc/mtd"
head -c "$part" /dev/urandom > "$R/dev/mtd4"
head -c "$part" /dev/urandom > "$R/dev/mtd5"  # an older image, to be erased
cp "$R/dev/mtd4" "$R/running.before"

hw="VDK5460_V4_0 2022_06_29"
stamp=1800000000
"$mkfw" -o "$R/app.bin" --type 100 --hw "$hw" --time "$stamp" --payload-size 200000 --payload-out "$R/payload"
"$mkfw" -o "$R/second.bin" --type 100 --hw "$hw" --payload-size 1000 --seed 2

board_start
wait_for 500 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"
wait_for 500 in_log "Start Muxer [0] thread" || fail "channel 1 does not stream"
wait_for 500 in_log "Start Muxer [1] thread" || fail "channel 2 does not stream"
first="$(cat "$R/run/program.pid")"

url=http://127.0.0.1/cgiform
upload() { # upload FILE NAME CREDENTIALS: prints the status code and the body
  "${enter[@]}" curl -s --max-time 10 -u "$3" -w ' %{http_code}' -F "file=@$1;filename=$2" "$url/formSetUpgradeParam"
}
progress() {
  "${enter[@]}" curl -s --max-time 5 -u mirp:mirp "$url/GetUpdateProgress" | sed -n 's/.*PROGRESS="\([-0-9]*\)".*/\1/p'
}

# --- wrong credentials: one 401, nothing stored, nothing started
r="$(upload "$R/app.bin" app.bin mirp:wrong)"
[ "${r##* }" = 401 ] || fail "wrong credentials: $r"
[ -z "$(ls -A "$R/var")" ] || fail "an upload with wrong credentials left $(ls -A "$R/var")"
[ "$(progress)" = -1 ] || fail "stage after a refused login: $(progress)"
! in_journal "mtd5 (erase|write)" || fail "the flash was touched"

# The upgrade thread reads the partition table first. While it is a pipe
# nobody writes, the upgrade waits there at stage 4, so the second upload
# surely arrives during the upgrade.
cp "$R/proc/mtd" "$R/mtd.table"
mkfifo "$R/gate"
ln "$R/gate" "$R/proc/mtd.gate"
mv "$R/proc/mtd.gate" "$R/proc/mtd"

# --- the upload
r="$(upload "$R/app.bin" app.bin mirp:mirp)"
[ "$r" = "success 200" ] || fail "upload: $r"
wait_for 250 in_log "Start upgrade thread - VKD5460" || fail "the upgrade module did not start"

# the pages' poll, from now until the upgrade ends
poller="$R/poll.py"
cat > "$poller" <<'EOF'
import base64, http.client, re, sys, time
auth = "Basic " + base64.b64encode(b"mirp:mirp").decode()
seen = []
deadline = time.time() + 30
while time.time() < deadline:
    c = http.client.HTTPConnection("127.0.0.1", 80, timeout=5)
    c.request("GET", "/cgiform/GetUpdateProgress", headers={"Authorization": auth})
    m = re.search(rb'PROGRESS="(-?\d+)"', c.getresponse().read())
    c.close()
    stage = int(m.group(1)) if m else None
    if not seen or seen[-1] != stage:
        seen.append(stage)
        print(stage, flush=True)
    if stage in (5, 6):
        break
    time.sleep(0.01)
EOF
"${enter[@]}" python3 "$poller" > "$R/polled" &
poll=$!
wait_for 500 test -s "$R/polled" || fail "no progress polled"

# --- a second upload during the first: refused, its file removed
r="$(upload "$R/second.bin" second.bin mirp:mirp)"
[ "$r" = "faild 200" ] || fail "second upload: $r"
in_log "upgrade is running, upload /var/second.bin refused" || fail "no refusal logged"
[ ! -e "$R/var/second.bin" ] || fail "the refused upload's file stayed"

# open the gate: the table once through the pipe, the file itself after
cp "$R/mtd.table" "$R/proc/mtd.new"
mv "$R/proc/mtd.new" "$R/proc/mtd"
# (the upgrade may close the pipe as soon as it found its partition)
timeout 10 cp "$R/mtd.table" "$R/gate" 2>/dev/null & gate_writer=$!
helpers=("$gate_writer")
status=0; wait "$gate_writer" || status=$?
helpers=()
[ "$status" -ne 124 ] || fail "the upgrade did not read the partition table"

wait "$poll" || fail "the progress poll failed"
polled="$(tr '\n' ' ' < "$R/polled")"
echo "polled stages: $polled"
python3 - "$polled" <<'EOF' || fail "polled stages out of order: $polled"
import sys
seen = [int(s) for s in sys.argv[1].split()]
order = [4, 2, 0, 1, 4, 5]
at = 0
for stage in seen:
    while at < len(order) and order[at] != stage:
        at += 1
    if at == len(order):
        sys.exit(1)
    at += 1
sys.exit(0 if seen and seen[-1] == 5 else 1)
EOF

# --- the stages the progress callback reported, in order
wait_for 250 in_journal "wdt timeout 2" || fail "no reboot was asked of the watchdog"
stages="$(sed -n 's/.*\] upgrade stage \([0-9]*\)$/\1/p' "$log" | tr '\n' ' ')"
[ "$stages" = "4 2 0 1 4 5 " ] || fail "stages logged: $stages"
in_log "fireware update success" || fail "no success logged"

# --- the flash: payload then erased bytes in APP1, APP0 untouched
expected="$R/expected"
{ cat "$R/payload"; head -c $((part - $(stat -c %s "$R/payload"))) /dev/zero | tr '\0' '\377'; } > "$expected"
cmp -s "$expected" "$R/dev/mtd5" || fail "APP1 does not hold the payload followed by 0xFF"
cmp -s "$R/running.before" "$R/dev/mtd4" || fail "the running partition changed"
! in_journal "mtd4 (erase|write)" || fail "the running partition was written"
grep -qE "ID=\"/dev/mtd5\" VER=\"$stamp\"" "$R/mnt/mtd/appinfo.xml" || fail "appinfo.xml: $(cat "$R/mnt/mtd/appinfo.xml")"
[ -z "$(ls -A "$R/var")" ] || fail "uploads left in /var: $(ls -A "$R/var")"

# --- the streams stopped once the upgrade began
after="$(sed -n '/\] upgrade stage 4$/,$p' "$log")"
for line in "exit Muxer[0] Thread" "exit Muxer[1] Thread" "GetVideoStreamThreadFunc thread exit!"; do
  grep -qF "$line" <<<"$after" || fail "streams still running: no '$line'"
done

# --- the watchdog resets the board: a new program whose web server answers
restarted() {
  local now; now="$(cat "$R/run/program.pid" 2>/dev/null)"
  [ -n "$now" ] && [ "$now" != "$first" ] && "${enter[@]}" curl -s -o /dev/null --max-time 2 http://127.0.0.1/
}
wait_for 750 restarted || fail "the board did not start again after the upgrade"
in_journal " wdt reset$" || fail "no reset in the board journal"

status=0
board_stop || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
echo "web upgrade: image written through the web, stages in order, second upload and bad login refused"
