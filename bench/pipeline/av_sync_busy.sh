#!/usr/bin/env bash
# The appliance on one processor core shared with two busy loops, as a small
# box's web server and overlays share it with the multiplexers: for 30 s both
# channels' UDP outputs are recorded, and it prints how far picture and sound
# lie apart (each video PES's PTS against the audio PES's before it, and
# against the PCR; target within 100 ms, exit status 1 past it) and the
# pictures each capture and encoder dropped, from the board's journal. How
# close they stay depends on how much of the core the program gets, so this
# is a benchmark, not a test.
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
for _ in $(seq 1 "${ORV_BUSY_LOOPS:-2}"); do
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

# For every video PES: how far its PTS lies from the sound sent before it in
# the stream, that is from the span of the audio PES before it (its PTS to
# the end of its last AAC frame); and its PTS less the PCR before it.
check() {
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
pmt_pid, video, audio = None, None, None
events = []    # ("v", pts, pcr) or ("a", index into audio_pes)
audio_pes = []  # [pts, payload bytes]
last_pcr = None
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
            last_pcr = b[0] << 25 | b[1] << 17 | b[2] << 9 | b[3] << 1 | b[4] >> 7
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
    elif pid == audio:
        if pusi:
            pts = pts_of(payload)
            if pts is not None:
                audio_pes.append([pts, bytearray(payload[9 + payload[8]:])])
                events.append(("a", len(audio_pes) - 1))
        elif audio_pes:
            audio_pes[-1][1] += payload
    elif pid == video and pusi:
        pts = pts_of(payload)
        if pts is not None:
            events.append(("v", pts, last_pcr))
def span(index):
    # 90 kHz ticks of the AAC frames in the PES (ADTS, 1024 samples a frame)
    pts, body = audio_pes[index]
    ticks, j = 0, 0
    while j + 7 <= len(body) and body[j] == 0xFF and body[j + 1] & 0xF0 == 0xF0:
        rate = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000][(body[j + 2] >> 2) & 0xF]
        ticks += 1024 * 90000 // rate
        j += (body[j + 3] & 3) << 11 | body[j + 4] << 3 | body[j + 5] >> 5
    return pts, pts + ticks
skews, pcrs, last = [], [], None
for e in events:
    if e[0] == "a":
        last = e[1]
    elif last is not None:
        begin, end = span(last)
        v = e[1]
        skews.append((v - end) / 90.0 if v > end else (v - begin) / 90.0 if v < begin else 0.0)
        if e[2] is not None:
            pcrs.append((v - e[2]) / 90.0)
if not skews:
    print("no video and audio time stamps in %s" % sys.argv[1])
    sys.exit(1)
lo, hi = min(skews), max(skews)
print("%s: %d video PES; video PTS from the sound before it %.1f to %.1f ms; video PTS - PCR %.1f to %.1f ms"
      % (sys.argv[1].rsplit("/", 1)[-1], len(skews), lo, hi, min(pcrs or [0]), max(pcrs or [0])))
sys.exit(0 if lo >= -100 and hi <= 100 else 1)
PY
}
ok=0
check "$R/ch1.ts" || ok=1
check "$R/ch2.ts" || ok=1
[ "$ok" -eq 0 ] || fail "picture and sound drift apart under load"
echo "both channels on one busy core for ${seconds} s: picture and sound within 100 ms"
