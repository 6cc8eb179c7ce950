#!/usr/bin/env bash
# Channel 1's output restarted the three ways the field restarts it: a new
# program record through the web (SetProgramInfo), an input change to 1080p30
# and back, and a signal loss and return. Both channels are received all the
# while inside the program's namespace. After every gap in channel 1 each PID
# starts with the discontinuity indicator and the video with an IDR frame
# that brings its parameter sets, no audio PES is cut before a gap, and
# ffmpeg decodes the whole capture without a warning. Channel 2 runs on,
# continuous, through all of it.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
sim="$src/tools/simboard"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORV_BOARD_NAME=restarts-e2e
. "$here/onboard.sh"

board_run
devid="$(cat "$R/sim/deviceid")"
# The receivers join as soon as the namespace has its multicast route (once
# the multiplexers exist); on a loaded machine they may still miss the start
# of the first outputs.
wait_for 300 in_log "Create COrvtsmuxer[1]" || fail "the multiplexers were not made"
for ch in 1 2; do
  "${enter[@]}" python3 "$here/tscheck.py" capture 239.0.0.100 "1000$ch" 90 "$R/ch$ch.ts" &
  helpers+=($!)
done
wait_for 300 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"
wait_for 300 in_log "Start Muxer [1]" || fail "channel 2 did not start"
wait_for 300 in_log "Start Muxer [0]" || fail "channel 1 did not start"
sleep 3

# Waits until channel 1 has started its output once more than before.
restarted() { [ "$(starts 0)" -gt "$1" ]; }
running_again() { wait_for 300 restarted "$1" || fail "channel 1 did not restart after $2"; sleep 2.5; }

n="$(starts 0)"
r="$("${enter[@]}" curl -s --max-time 5 -u mirp:mirp --data-binary \
  "<CHANNELS ID=\"$devid\"><CHANNEL CH=\"1\" SERVICENAME=\"Restarted-1\"/></CHANNELS>" \
  http://127.0.0.1/cgiform/SetProgramInfo)"
[ "$r" = success ] || fail "SetProgramInfo answered '$r'"
running_again "$n" "SetProgramInfo"

n="$(starts 0)"
"$sim" set "$R" it6801_1 width=1920 height=1080 rate=30
running_again "$n" "the change to 1080p30"
n="$(starts 0)"
"$sim" set "$R" it6801_1 width=1280 height=720 rate=25
running_again "$n" "the change back to 720p25"

n="$(starts 0)"
"$sim" set "$R" it6801_1 signal=0
sleep 3
"$sim" set "$R" it6801_1 signal=1
running_again "$n" "the signal's return"

# A clean stop ends both outputs; their last packets are in the capture.
board_stop || fail "exit status $?"
sleep 0.5
for c in "${helpers[@]}"; do kill -TERM "$c" 2>/dev/null || true; wait "$c" 2>/dev/null || true; done
helpers=()

status=0
# ffmpeg decodes the whole capture of channel $1 from its first key frame on
# (a receiver that joins late starts there) without a word. Its null
# output's time base is the stream's own: at the fixed 1/25 it would repeat
# time stamps for the 30 fps frames the encoder sends in the moment between
# the input's change and the output's restart.
decodes() {
  local w
  python3 "$here/tscheck.py" from-key "$R/ch$1.ts" "$2" "$R/from-key$1.ts"
  w="$(ffmpeg -nostdin -v warning -i "$R/from-key$1.ts" -enc_time_base:v 1/90000 -f null - 2>&1 | head -n 10)"
  [ -z "$w" ] || { echo "channel $1, ffmpeg: $w"; status=1; }
}
# Channel 1: five outputs (the first, and one after each restart).
out="$(python3 "$here/tscheck.py" restarts "$R/ch1.ts" 0x21 0x22 0.9)" || { echo "$out"; status=1; }
grep -qx "outputs 5" <<<"$out" || { echo "channel 1: $out"; status=1; }
python3 "$here/tscheck.py" cc "$R/ch1.ts" >/dev/null || { python3 "$here/tscheck.py" cc "$R/ch1.ts"; status=1; }
decodes 1 0x21

# Channel 2: one output from the first datagram to the last.
out="$(python3 "$here/tscheck.py" restarts "$R/ch2.ts" 0x2b 0x2c 0.9)" || { echo "$out"; status=1; }
grep -qx "outputs 1" <<<"$out" || { echo "channel 2: $out"; status=1; }
python3 "$here/tscheck.py" cc "$R/ch2.ts" >/dev/null || { python3 "$here/tscheck.py" cc "$R/ch2.ts"; status=1; }
decodes 2 0x2b

[ "$status" -eq 0 ] || fail "streams across restarts"
echo "channel 1 through SetProgramInfo, 1080p30 and back, signal loss and return; channel 2 untouched: ok"
