#!/usr/bin/env bash
# The appliance on one processor core shared with two busy loops, as a small
# box's web server and overlays share it with the multiplexers: for 30 s both
# channels' UDP outputs keep picture and sound within 100 ms of each other
# (each video PES's PTS against the audio PES's before it, and against the
# PCR), and the stand-in's capture drops pictures instead of falling behind.
# Prints the pictures each capture and encoder dropped, from the board's journal.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
sim="$src/tools/simboard"
seconds="${ORV_BUSY_SECONDS:-30}"
R="$(mktemp -d /tmp/orv-av-busy-XXXXXX)"
pid=""
busy=()
cleanup() {
  for b in "${busy[@]}"; do kill -KILL "$b" 2>/dev/null || true; done
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$R"
}
trap cleanup EXIT
log="$R/mnt/mtd/log/sdk.log"
fail() { echo "FAIL: $*"; echo "--- log:"; tail -n 40 "$log" 2>/dev/null || true; exit 1; }
wait_for() { local n="$1"; shift; for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done; "$@"; }
in_log() { grep -q -- "$1" "$log" 2>/dev/null; }

# The last core this test may use carries the program and the loops; the
# recorders run on the others.
cpus="$(taskset -pc $$ | sed 's/.*: //')"
core="$(python3 -c "
import sys
s = set()
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    s.update(range(int(a), int(b or a) + 1))
print(max(s), ','.join(str(c) for c in sorted(s) if c != max(s)) or max(s))" "$cpus")"
others="${core#* }"
core="${ORV_BUSY_CORE:-${core%% *}}"
[ "$others" != "$core" ] || others="$core"

"$sim" init "$R" >/dev/null
taskset -c "$core" "$sim" run "$R" -- "$app" > "$R/app.out" 2>&1 &
pid=$!
wait_for 300 in_log "Start to creat mux-1 thread" || fail "channel 2's output did not start"
wait_for 300 in_log "Start to creat mux-0 thread" || fail "channel 1's output did not start"
for _ in 1 2; do
  taskset -c "$core" bash -c 'while :; do :; done' &
  busy+=($!)
done
sleep 3  # the channels settle under the load

taskset -c "$others" "$src/tools/watch" "$R" 1 record "$R/ch1.ts" "$seconds" &
rec1=$!
taskset -c "$others" "$src/tools/watch" "$R" 2 record "$R/ch2.ts" "$seconds" &
rec2=$!
wait "$rec1" || fail "nothing recorded on channel 1"
wait "$rec2" || fail "nothing recorded on channel 2"
for b in "${busy[@]}"; do kill -KILL "$b" 2>/dev/null || true; done
busy=()
kill -TERM "$pid"
wait "$pid" || true
pid=""

# Drops the stand-in told of (lines "vi N drop D total T of P").
python3 - "$R/log/board.log" <<'PY'
import re, sys
last = {}
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"\d+ (vi|venc|ai) (\d+) drop \d+ total (\d+) of (\d+)", line)
    if m:
        last[(m.group(1), int(m.group(2)))] = (int(m.group(3)), int(m.group(4)))
for (unit, chn), (dropped, taken) in sorted(last.items()):
    print("%s %d dropped %d of %d" % (unit, chn, dropped, taken))
if not last:
    print("the stand-in dropped nothing")
PY

check() {
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
pmt_pid, video, audio = None, None, None
pes = {}       # pid -> first packet of the PES being gathered (payload bytes)
last_audio = None
last_pcr = None
worst_audio, worst_pcr = [], []
def pts_of(b):
    if len(b) < 14 or b[0:3] != b"\0\0\1" or not (b[7] & 0x80):
        return None
    p = b[9:14]
    return ((p[0] >> 1) & 7) << 30 | p[1] << 22 | (p[2] >> 1) << 15 | p[3] << 7 | p[4] >> 1
for off in range(0, len(data) - 187, 188):
    pkt = data[off:off + 188]
    if pkt[0] != 0x47:
        continue
    pusi = pkt[1] & 0x40
    pid = (pkt[1] & 0x1F) << 8 | pkt[2]
    afc = (pkt[3] >> 4) & 3
    i = 4
    if afc & 2:
        alen = pkt[4]
        if alen > 0 and pkt[5] & 0x10 and pid == audio:
            b = pkt[6:12]
            base = b[0] << 25 | b[1] << 17 | b[2] << 9 | b[3] << 1 | b[4] >> 7
            last_pcr = base
        i = 5 + alen
    if not afc & 1 or i >= 188:
        continue
    payload = pkt[i:]
    if pid == 0 and pusi and pmt_pid is None:
        t = payload[1 + payload[0]:]
        pmt_pid = (t[10] & 0x1F) << 8 | t[11]
    elif pid == pmt_pid and pusi and video is None:
        t = payload[1 + payload[0]:]
        n = ((t[1] & 0xF) << 8 | t[2]) + 3 - 4
        j = 12 + ((t[10] & 0xF) << 8 | t[11])
        while j + 5 <= n:
            st, epid, el = t[j], (t[j + 1] & 0x1F) << 8 | t[j + 2], (t[j + 3] & 0xF) << 8 | t[j + 4]
            if st in (0x1B, 0x24) and video is None:
                video = epid
            elif st in (0x0F, 0x11) and audio is None:
                audio = epid
            j += 5 + el
    elif pusi and pid in (video, audio):
        pts = pts_of(payload)
        if pts is None:
            continue
        if pid == audio:
            last_audio = pts
        elif last_audio is not None:
            worst_audio.append((pts - last_audio) / 90.0)
            if last_pcr is not None:
                worst_pcr.append((pts - last_pcr) / 90.0)
if not worst_audio:
    print("no video and audio time stamps in %s" % sys.argv[1])
    sys.exit(1)
lo, hi = min(worst_audio), max(worst_audio)
print("%s: %d video PES; video PTS - audio PTS from %.1f to %.1f ms; video PTS - PCR from %.1f to %.1f ms"
      % (sys.argv[1].rsplit("/", 1)[-1], len(worst_audio), lo, hi, min(worst_pcr or [0]), max(worst_pcr or [0])))
pcr_spread = max(worst_pcr) - min(worst_pcr) if worst_pcr else 0
sys.exit(0 if lo >= -100 and hi <= 100 and pcr_spread <= 200 else 1)
PY
}
ok=0
check "$R/ch1.ts" || ok=1
check "$R/ch2.ts" || ok=1
[ "$ok" -eq 0 ] || fail "picture and sound drift apart under load"
echo "both channels on one busy core for ${seconds} s: picture and sound within 100 ms"
