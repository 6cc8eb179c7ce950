#!/usr/bin/env bash
# The body hook with the web module and the parameter store on a fresh board
# (no media), driven with curl inside the harness's network namespace: three
# 50 MB uploads at once and a 50 MB document beside them keep the process's
# resident memory within 16 MB of its start; a wrong password with a 50 MB
# body gets one 401 and stores nothing; a stalled body is closed after the
# 5 s timeout and its partial file removed.
set -euo pipefail
app="$1"  # the harness, in place of the program
src="${ORV_SOURCE_DIR:?}"
sim="$src/tools/simboard"
ORV_BOARD_NAME=bodyhook-e2e
. "$src/tests/e2e/onboard.sh"

"$sim" init "$R" >/dev/null
# an application partition of 64 MiB, so that a 50 MB image fits the flash
sed -i 's/^mtd4: 00400000/mtd4: 04000000/' "$R/proc/mtd"
big="$R/big.bin"
head -c 52428800 /dev/urandom > "$big"

board_start
wait_for 500 test -s "$R/tmp/harness.pid" || fail "the harness did not start"
hpid="$(cat "$R/tmp/harness.pid")"
rss() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$hpid/status"; }
start_rss="$(rss VmRSS)"

url=http://127.0.0.1/cgiform
auth=(-u mirp:mirp)

# --- three uploads at once and a large document beside them
clients=()
for i in 1 2 3; do
  route=formSetUpgradeParam; [ "$i" -eq 2 ] && route=UploadLogo
  "${enter[@]}" curl -s --max-time 60 "${auth[@]}" -o "$R/answer$i" -w '%{http_code}\n' \
    -F "file=@$big;filename=up$i.bin" "$url/$route" > "$R/status$i" &
  clients+=($!)
done
"${enter[@]}" curl -s --max-time 60 "${auth[@]}" -H 'Expect:' -o /dev/null -w '%{http_code}\n' \
  --data-binary "@$big" "$url/SetOSD" > "$R/status4" &
clients+=($!)
for client in "${clients[@]}"; do wait "$client" || true; done
growth=$(( $(rss VmHWM) - start_rss ))
echo "resident growth: ${growth} kB"
[ "$growth" -lt 16384 ] || fail "resident memory grew by ${growth} kB"
[ "$(cat "$R/status4")" = 413 ] || fail "large document: $(cat "$R/status4")"
stored=0; busy=0
for i in 1 2 3; do
  case "$(cat "$R/status$i")" in
    200)
      grep -q "file=/var/up$i.bin bytes=52428800" "$R/answer$i" || fail "upload $i: $(cat "$R/answer$i")"
      cmp -s "$big" "$R/var/up$i.bin" || fail "upload $i differs"
      stored=$((stored + 1)) ;;
    503) busy=$((busy + 1)) ;;
    *) fail "upload $i: $(cat "$R/status$i")" ;;
  esac
done
[ "$stored" -eq 2 ] && [ "$busy" -eq 1 ] || fail "$stored uploads stored, $busy refused as busy"
rm -f "$R"/var/up*.bin

# --- a wrong password: one 401, nothing stored
"${enter[@]}" curl -s -i --max-time 60 -u mirp:wrong -H 'Expect:' -F "file=@$big;filename=bad.bin" \
  "$url/formSetUpgradeParam" | tr -d '\r' > "$R/refused"
[ "$(grep -c '^HTTP/1.1 ' "$R/refused")" -eq 1 ] || fail "answers to a wrong password: $(grep '^HTTP' "$R/refused")"
grep -q '^HTTP/1.1 401 Unauthorized' "$R/refused" || fail "wrong password: $(head -n 1 "$R/refused")"
[ -z "$(ls -A "$R/var")" ] || fail "files left in /var: $(ls -A "$R/var")"

# --- a stalled body: closed after the timeout, its partial file removed
stall="$R/stall.py"
cat > "$stall" <<'EOF'
import base64, socket, sys, time
s = socket.create_connection(("127.0.0.1", 80))
body = b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"stall.bin\"\r\n\r\n" + b"x" * 100000
head = ("POST /cgiform/formSetUpgradeParam HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Basic " + base64.b64encode(b"mirp:mirp").decode() + "\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n")
s.sendall(head.encode() + body)
time.sleep(1)
start = time.time()
s.settimeout(30)
data = s.recv(4096)
print("closed after %.1f s with %d bytes" % (time.time() - start + 1, len(data)))
EOF
"${enter[@]}" python3 "$stall" > "$R/stall.out" &
spid=$!
partial() { ls -A "$R/var" | grep -q '^\.upload-'; }
wait_for 150 partial || fail "no partial file while the body is read"
wait "$spid" || fail "stalled client failed"
cat "$R/stall.out"
grep -Eq 'closed after [4-7]\.[0-9] s with 0 bytes' "$R/stall.out" || fail "stalled body: $(cat "$R/stall.out")"
[ -z "$(ls -A "$R/var")" ] || fail "partial file left: $(ls -A "$R/var")"

status=0
board_stop || status=$?
[ "$status" -eq 0 ] || fail "harness exit status $status"
echo "body hook: parallel uploads within bounds, refusals store nothing, stalled bodies are dropped"
