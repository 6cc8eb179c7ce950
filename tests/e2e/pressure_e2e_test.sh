#!/usr/bin/env bash
# The whole program on a small CPU: it shares one core with two busy loops,
# as the web server and the overlays share the device's core with the
# multiplexers. Both channels' UDP outputs, received inside the program's
# namespace on the other cores, must stay continuous on every PID; then the
# same for an RTSP session of channel 1 and channel 2's RTP output, then for
# channel 2 as an SRT listener. On every capture the transport timing a
# receiver needs holds too (PCRs that rise, at least every 100 ms where the
# starved program sent nothing, and tsreport agrees; every access unit in
# before its decoding time by the PCR of its run, audio sent ahead of its
# presentation time), and no output restarted while it was received: the
# continuity check forgives a restart, which marks every PID discontinuous.
# The program must bear its own load, not more: a PCR interval over 100 ms
# is the machine's doing only where the record shows that load other than
# the program and its loops took its core (a probe there stalled, or the
# thread that sends the output waited for a processor, that much longer
# than the interval may be, and the core ran something else that long).
# On UDP the PCR is a clock between its re-bases: over each run of 20 s or
# more its rate against arrival is within 50 ppm. How far each picture
# leaves from the sound before it is printed, not judged: on a starved core
# the order follows when the encoders deliver (sound the stand-in dropped
# leaves a gap), and what a receiver needs of it is that each unit is in
# before it is decoded. It prints the pictures and sound frames the
# stand-in dropped, and those it delivered late.
set -euo pipefail
app="$1"
seconds="${2:-30}"
others_seconds="${3:-15}"
src="${ORV_SOURCE_DIR:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORV_BOARD_NAME=pressure-e2e
. "$here/onboard.sh"

# The program and the loops on the last core this test may use; the
# receivers on the others.
last="$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')"
others="$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[:-1] or c)))')"

board_run taskset -c "$last"
# The receivers join once the program's namespace has its multicast route;
# both outputs run once the first key frames are in (about 2 s on an idle
# core), and the capture is running before.
wait_for 300 in_log "Create COrvtsmuxer[1]" || fail "the multiplexers were not made"
# The loops join the program's core once it has started (its start on a
# third of a core would only make the test longer), for the whole capture.
loops=()
for _ in 1 2; do
  taskset -c "$last" bash -c 'while :; do :; done' &
  loops+=($!)
done
helpers+=("${loops[@]}")
# The probe beside the program on its core, and the record of what its own
# load (the program and the loops) had of that core, read from the others.
python3 "$here/tscheck.py" stalls $((seconds + 2 * others_seconds + 600)) "$R/stalls.txt" "$R/run/program.pid" \
  "load=$last@${loops[0]},${loops[1]}" &
helpers+=($!)
wait_for 300 test -e "$R/stalls.txt.load" -a -e "$R/stalls.txt" || fail "the probe did not start"
# what the record says of a capture sent by the threads $1
record() { echo "stalls=$R/stalls.txt" "waits=$R/stalls.txt.waits@$1" "load=$R/stalls.txt.load"; }
captures=()
for ch in 1 2; do
  taskset -c "$others" "${enter[@]}" python3 "$here/tscheck.py" capture 239.0.0.100 "1000$ch" "$seconds" "$R/ch$ch.ts" &
  captures+=($!)
done
for c in "${captures[@]}"; do wait "$c" || fail "capture failed"; done
for ch in 1 2; do
  [ -s "$R/ch$ch.ts" ] || fail "nothing received on channel $ch"
done

# Every datagram is a whole number of transport packets; the checker counts
# continuity errors per PID from the first packet on. The outputs started
# once, in the capture (each PID's first packet there is marked).
status=0
for ch in 1 2; do
  echo "channel $ch: $(wc -l < "$R/ch$ch.ts.sizes") datagrams"
  python3 "$here/tscheck.py" cc "$R/ch$ch.ts" || status=1
  python3 "$here/tscheck.py" sync "$R/ch$ch.ts" || true
  # shellcheck disable=SC2046
  python3 "$here/tscheck.py" timing "$R/ch$ch.ts" steady starved stretches $(record "Muxer-0$((ch - 1))") || status=1
  tsreport_zero_rates "$R/ch$ch.ts" || status=1
  awk '$1 % 188 != 0 { bad++ } END { exit bad > 0 }' "$R/ch$ch.ts.sizes" || { echo "channel $ch: cut datagrams"; status=1; }
  [ "$(starts $((ch - 1)))" -le 1 ] || { echo "channel $ch: the output started $(starts $((ch - 1))) times"; status=1; }
done
# Judged after the other outputs too, so that one run shows every figure.
udp_status="$status"
grep -q "Start Muxer \[1\]" "$log" || fail "channel 2 never started"
# A restart in the middle of a capture is seen: the same capture with one
# packet marked discontinuous is refused (one without a PCR: a PCR so marked
# alone is a re-base of the time line, which the timing check counts).
python3 - "$R/ch1.ts" "$R/planted.ts" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
middle = len(data) // 188 // 2
for k in range(middle, len(data) // 188):
    i = k * 188
    if ((data[i + 1] & 0x1F) << 8 | data[i + 2]) != 0x1FFF and data[i + 3] & 0x20 and data[i + 4] > 0 \
            and not data[i + 5] & 0x10:
        data[i + 5] |= 0x80
        break
open(sys.argv[2], "wb").write(data)
PY
if python3 "$here/tscheck.py" steady "$R/planted.ts" >/dev/null; then fail "a restart planted in the capture was not seen"; fi

# The same on the other ways out, still beside the loops: channel 1 as an
# RTSP session (RTP on the session's TCP connection), channel 2 as RTP.
status=0
n0="$(starts 0)"
n1="$(starts 1)"
wait_for 300 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"
devid="$(cat "$R/sim/deviceid")"
r="$("${enter[@]}" curl -s --max-time 20 -u mirp:mirp --data-binary \
  "<CHANNELS ID=\"$devid\"><CHANNEL CH=\"1\" PROTOCOL=\"3\"/><CHANNEL CH=\"2\" PROTOCOL=\"1\"/></CHANNELS>" \
  http://127.0.0.1/cgiform/SetProgramInfo)" || true
[ "$r" = success ] || fail "SetProgramInfo answered '$r'"
restarted() { [ "$(starts 0)" -gt "$n0" ] && [ "$(starts 1)" -gt "$n1" ]; }
wait_for 300 restarted || fail "the channels did not restart on their new outputs"
url="$("$src/tools/watch" "$R" 1 output)"
n0="$(starts 0)"
n1="$(starts 1)"
taskset -c "$others" "${enter[@]}" python3 "$here/tscheck.py" rtsp "${url#* }" "$others_seconds" "$R/rtsp1.ts" &
captures=($!)
taskset -c "$others" "${enter[@]}" python3 "$here/tscheck.py" capture 239.0.0.100 10002 "$others_seconds" "$R/rtp2.ts" rtp &
captures+=($!)
for c in "${captures[@]}"; do wait "$c" || fail "capture failed"; done
[ "$(starts 0)" -eq "$n0" ] && [ "$(starts 1)" -eq "$n1" ] || { echo "an output restarted while RTSP and RTP were received"; status=1; }
for f in rtsp1 rtp2; do
  [ -s "$R/$f.ts" ] || fail "nothing received in $f"
  # an RTSP session's packets leave through the server's threads too
  case "$f" in rtsp1) senders=Muxer-00,live/channel-1,rtsp-delivery,src:src ;; *) senders=Muxer-01 ;; esac
  echo "$f: $(wc -l < "$R/$f.ts.sizes") RTP packets"
  python3 "$here/tscheck.py" cc "$R/$f.ts" || status=1
  python3 "$here/tscheck.py" sync "$R/$f.ts" || true
  # shellcheck disable=SC2046
  python3 "$here/tscheck.py" timing "$R/$f.ts" steady starved $(record "$senders") || status=1
  tsreport_zero_rates "$R/$f.ts" || status=1
done
[ "$udp_status" -eq 0 ] || fail "continuity errors, cut datagrams, restarts or transport timing wrong under CPU pressure"
[ "$status" -eq 0 ] || fail "continuity errors, restarts or transport timing wrong on RTSP or RTP under CPU pressure"

# Channel 2 as an SRT listener, still beside the loops: its output starts
# when the caller comes, and restarts when it leaves.
n1="$(starts 1)"
r="$("${enter[@]}" curl -s --max-time 20 -u mirp:mirp --data-binary \
  "<CHANNELS ID=\"$devid\"><CHANNEL CH=\"1\" PROTOCOL=\"3\"/><CHANNEL CH=\"2\" PROTOCOL=\"4\"><SRT MODE=\"1\" PORT=\"9002\"/></CHANNEL></CHANNELS>" \
  http://127.0.0.1/cgiform/SetProgramInfo)" || true
[ "$r" = success ] || fail "SetProgramInfo answered '$r'"
srt_started() { [ "$(starts 1)" -gt "$n1" ]; }
wait_for 300 srt_started || fail "channel 2 did not restart as an SRT listener"
# the caller and the capture on the other cores, as the other receivers
(taskset -cp "$others" "$BASHPID" >/dev/null && srt_capture "$R/srt2.ts" 9002 "$others_seconds") ||
  fail "nothing received from the SRT listener"
status=0
python3 "$here/tscheck.py" cc "$R/srt2.ts" || status=1
python3 "$here/tscheck.py" sync "$R/srt2.ts" || true
# shellcheck disable=SC2046
python3 "$here/tscheck.py" timing "$R/srt2.ts" steady starved $(record Muxer-01) || status=1
tsreport_zero_rates "$R/srt2.ts" || status=1
[ "$status" -eq 0 ] || fail "continuity errors or transport timing wrong on SRT under CPU pressure"

for h in "${helpers[@]}"; do kill "$h" 2>/dev/null || true; done
helpers=()
board_stop || fail "exit status $?"
board_drops
echo "UDP for ${seconds} s, RTSP, RTP and SRT for ${others_seconds} s: continuous and in step beside two busy loops on core $last: ok"
