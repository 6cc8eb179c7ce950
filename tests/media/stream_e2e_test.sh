#!/usr/bin/env bash
# Both channels streaming on a fresh board with factory settings: what a
# receiver reads on each channel, an input change on channel 1, signal loss
# and return on channel 2 (with its LED), and a clean SIGTERM. Channel 2 must
# keep streaming through channel 1's change and channel 1 through channel 2's.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
ORV_BOARD_NAME=media-e2e
. "$src/tests/e2e/onboard.sh"

board_run

probe() { timeout 15 "$src/tools/watch" "$R" "$1" 2>/dev/null || true; }
field() { grep -o "$2=[^|]*" <<<"$1" | head -n 1 | cut -d= -f2; }
# Waits up to $3 seconds until channel $1's probe contains $2.
wait_probe() {
  local deadline=$(( $(date +%s) + $3 )) out=""
  while [ "$(date +%s)" -lt "$deadline" ]; do
    out="$(probe "$1")"
    if grep -q -- "$2" <<<"$out"; then echo "$out"; return 0; fi
    sleep 0.3
  done
  echo "$out"
  return 1
}

# Factory defaults: both channels up within a few seconds of start.
out1="$(wait_probe 1 codec_name=aac 60)" || fail "channel 1 not streaming: $out1"
prog1="$(grep -m1 '^program' <<<"$out1")"
[ "$(field "$prog1" program_id)" = 1 ] || fail "channel 1 service: $prog1"
[ "$(field "$prog1" tag:service_name)" = Velna-1 ] || fail "channel 1 name: $prog1"
[ "$(field "$prog1" tag:service_provider)" = Velna ] || fail "channel 1 provider: $prog1"
grep -q 'codec_name=h264|profile=[^|]*|width=1280|height=720|id=0x21|avg_frame_rate=25/1' <<<"$out1" || fail "channel 1 video: $out1"
grep -q 'codec_name=aac|profile=LC|sample_rate=48000|channels=2|id=0x22' <<<"$out1" || fail "channel 1 audio: $out1"

out2="$(wait_probe 2 codec_name=aac 60)" || fail "channel 2 not streaming: $out2"
prog2="$(grep -m1 '^program' <<<"$out2")"
[ "$(field "$prog2" program_id)" = 11 ] || fail "channel 2 service: $prog2"
[ "$(field "$prog2" tag:service_name)" = Velna-2 ] || fail "channel 2 name: $prog2"
grep -q 'codec_name=h264|profile=[^|]*|width=1280|height=720|id=0x2b|avg_frame_rate=25/1' <<<"$out2" || fail "channel 2 video: $out2"
grep -q 'codec_name=aac|profile=LC|sample_rate=48000|channels=2|id=0x2c' <<<"$out2" || fail "channel 2 audio: $out2"

# A quick look at channel $1's video (under a second a look): width, height, rate.
glance() {
  timeout 5 "${enter[@]}" ffprobe -v quiet -probesize 2000000 -analyzeduration 600000 -select_streams v \
    -show_entries stream=width,height,avg_frame_rate -of compact "udp://239.0.0.100:1000$1?timeout=1000000" \
    2>/dev/null | head -n 1 || true
}

# Now by the monotonic clock the capture stamps its datagrams with.
now() { python3 -c 'import time; print("%.6f" % time.monotonic())'; }
# Checks that a capture (tscheck.py capture) got payload of PID $2 all
# through the moments $3 to $4, never $5 s or more apart (nor from either
# end): prints how many datagrams carried it and the largest gap.
keeps_coming() {
  python3 - "$@" <<'PY'
import sys
path, pid, start, end, limit = sys.argv[1], int(sys.argv[2], 0), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
data = open(path, "rb").read()
pos, times = 0, []
for line in open(path + ".sizes"):
    size, when = line.split()
    size = int(size)
    for i in range(pos, pos + size - 187, 188):
        if data[i] == 0x47 and ((data[i + 1] & 0x1F) << 8 | data[i + 2]) == pid and data[i + 3] & 0x10:
            times.append(float(when))
            break
    pos += size
marks = [start] + [t for t in times if start < t < end] + [end]
gap = max(b - a for a, b in zip(marks, marks[1:]))
print("%d datagrams of PID %#x in %.1f s, largest gap %.2f s" % (len(marks) - 2, pid, end - start, gap))
sys.exit(gap >= limit)
PY
}

# How often channel $1 (0 or 1) started its multiplexer thread.
mux_starts() { grep -c "Start to creat mux-$1 thread" "$log" || true; }
ch2_starts="$(mux_starts 1)"

# Channel 1 goes to 1080p30: the new picture comes (how soon, in ms, is
# printed: a busy machine makes it later, so only a generous bound is checked).
"$src/tools/simboard" set "$R" it6801_1 width=1920 height=1080 rate=30
t0=$(date +%s%N)
seen=""
while [ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 30000 ]; do
  seen="$(glance 1)"
  grep -q 'width=1920|height=1080|avg_frame_rate=30/1' <<<"$seen" && break
done
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
grep -q 'width=1920|height=1080|avg_frame_rate=30/1' <<<"$seen" || fail "no 1080p30 picture within 30 s: $seen"
[ "$(mux_starts 1)" = "$ch2_starts" ] || fail "channel 2's output restarted with channel 1's input"

# Channel 2 loses its signal: no stream, LED on; then it comes back. Channel
# 1 is received all the while: its pictures keep coming, from before the loss
# until channel 2 is back, and they are the 1080p ones.
ch1_starts="$(mux_starts 0)"
"${enter[@]}" python3 "$src/tests/e2e/tscheck.py" capture 239.0.0.100 10001 600 "$R/ch1.ts" &
capture=$!
helpers+=("$capture")
wait_for 150 test -s "$R/ch1.ts" || fail "channel 1 is not received"
lost_at="$(now)"
"$src/tools/simboard" set "$R" it6801_2 signal=0
wait_for 150 grep -q "gpio 0.5 1" "$R/log/board.log" || fail "channel 2's signal LED did not show the loss"
lost="$(timeout 10 "$src/tools/watch" "$R" 2 2>&1 || true)"
grep -q 'codec_name=h264' <<<"$lost" && fail "channel 2 still streams without a signal: $lost"
"$src/tools/simboard" set "$R" it6801_2 signal=1
out2="$(wait_probe 2 'codec_name=aac' 60)" || fail "channel 2 did not come back: $out2"
back_at="$(now)"
kill -TERM "$capture"
wait "$capture" || fail "channel 1's capture failed"
grep -q 'width=1280|height=720' <<<"$out2" || fail "channel 2 after its return: $out2"
[ "$(mux_starts 0)" = "$ch1_starts" ] || fail "channel 1's output restarted with channel 2's signal"
# 2 s is a stop to a viewer, and several times the longest pause a starved
# machine leaves between pictures; the loss lasts over 10 s.
came="$(keeps_coming "$R/ch1.ts" 0x21 "$lost_at" "$back_at" 2)" || fail "channel 1 stopped during channel 2's loss: $came"
echo "channel 1 during channel 2's loss: $came"
seen="$(ffprobe -v quiet -select_streams v -show_entries stream=width,height -of compact "$R/ch1.ts" || true)"
grep -q 'width=1920|height=1080' <<<"$seen" || fail "channel 1's picture during channel 2's loss: $seen"

if grep -qE '(^|[^0-9a-zA-Z])[01][VA]' "$R/app.out"; then fail "dropped-frame marks"; fi

status=0
board_stop || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
tail -n 1 "$log" | grep -q "Exit Ostrawave_KV2_V1.0 Program!" || fail "exit line is not last"
echo "both channels, 1080p30 change in ${ms} ms, loss and return, clean exit: ok"
