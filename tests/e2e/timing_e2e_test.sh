#!/usr/bin/env bash
# The transport timing a receiver relies on, on every way out of an idle box:
# channel 1 by UDP and channel 2 by RTP side by side for C seconds, then
# channel 1 as an RTSP session and channel 2 as an SRT listener for S
# seconds, each received as sent (never remuxed), each datagram stamped as it
# arrives. On UDP and RTP the PCR is a clock a receiver locks to: PCR less
# arrival spreads at most 10 ms as it is, and its rate against arrival stays
# within 100 ppm in every 10 s window. On each: each picture's PTS at most
# 250 ms after the PCR it comes at (what a viewer waits), PCRs
# that rise, at least every 40 ms by value and by arrival, every access unit
# in before its decoding time by the PCR, each audio PES sent ahead of its
# presentation time, no output restart while received, and the service
# tables with the ids and network name the channel is configured with, its
# PCR on the audio PID. A PCR interval is not held against the program
# where a probe beside it shows that this machine took the processor away
# then, or the muxer thread that sent it (by arrival: with the threads that
# handed it on after it, one after another) waited that long for one (a
# program cannot send while it does not run). A re-base of the PCR's time
# line is the machine's doing where the board's journal shows the encoders or
# the capture dropping frames, or delivering them late, just before it, or
# the probe stalled, or that muxer thread waited: then PCR less arrival is
# judged within each run, and each
# picture's lead against how far the time line has fallen behind since its
# output began, as the program logs it (on every output, one whose capture
# begins after re-bases too); any other re-base fails. tstools' tsreport
# reads each capture too: it must find no PCR interval without time in it
# (a byte rate of 0).
set -euo pipefail
app="$1"
seconds="${2:-15}"
clock_seconds="${3:-120}"
src="${ORV_SOURCE_DIR:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORV_BOARD_NAME=timing-e2e
. "$here/onboard.sh"

# Ids and names of each channel's own, none of them a muxer's default. The
# program takes the rest of its settings from its defaults.
ids1=(4660 8738 291 "Timing net 1")
ids2=(22136 39321 1110 "Timing net 2")
"$src/tools/simboard" init "$R" >/dev/null
printf '<MESSAGE>\r\n<PROGRAM>\r\n%s\r\n%s\r\n</PROGRAM>\r\n</MESSAGE>\r\n' \
  "<CH ID=\"0\" PROTOCOL=\"0\" TSID=\"${ids1[0]}\" ONID=\"${ids1[1]}\" NID=\"${ids1[2]}\" NETWORKNAME=\"${ids1[3]}\"/>" \
  "<CH ID=\"1\" PROTOCOL=\"1\" TSID=\"${ids2[0]}\" ONID=\"${ids2[1]}\" NID=\"${ids2[2]}\" NETWORKNAME=\"${ids2[3]}\"/>" \
  > "$R/mnt/mtd/workparam_base.xml"
# An idle box has its processor: the program and the receivers run before
# whatever else this machine runs (as root; otherwise as they are).
boost=()
[ "$(id -u)" -ne 0 ] || boost=(nice -n -10)
board_start "${boost[@]}"
enter=("${boost[@]}" "${enter[@]}")

both_started() { [ "$(starts 0)" -ge "$1" ] && [ "$(starts 1)" -ge "$1" ]; }
wait_for 300 both_started 1 || fail "the channels' outputs did not start"
wait_for 300 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"

# The moments the program could not have sent, because this machine gave
# its processors to something else: a probe beside the captures, at their
# priority, on the same processors, and how long each muxer thread waited
# for one (the scheduler favours the probe, a short sleeper).
"${boost[@]}" python3 "$here/tscheck.py" stalls $((clock_seconds + seconds + 600)) "$R/stalls.txt" "$R/run/program.pid" &
probe=$!
helpers+=("$probe")
# a saturated machine may start it seconds late: the captures wait for it
wait_for 300 test -e "$R/stalls.txt.waits" -a -e "$R/stalls.txt" || fail "the probe did not start"
n0="$(starts 0)"
n1="$(starts 1)"
captures=()
"${enter[@]}" python3 "$here/tscheck.py" capture 239.0.0.100 10001 "$clock_seconds" "$R/udp1.ts" &
captures+=($!)
"${enter[@]}" python3 "$here/tscheck.py" capture 239.0.0.100 10002 "$clock_seconds" "$R/rtp2.ts" rtp &
captures+=($!)
for c in "${captures[@]}"; do wait "$c" || fail "capture failed"; done
[ "$(starts 0)" -eq "$n0" ] && [ "$(starts 1)" -eq "$n1" ] || fail "an output restarted while UDP and RTP were received"

devid="$(cat "$R/sim/deviceid")"
r="$("${enter[@]}" curl -s --max-time 20 -u mirp:mirp --data-binary \
  "<CHANNELS ID=\"$devid\"><CHANNEL CH=\"1\" PROTOCOL=\"3\"/><CHANNEL CH=\"2\" PROTOCOL=\"4\"><SRT MODE=\"1\" PORT=\"9002\"/></CHANNEL></CHANNELS>" \
  http://127.0.0.1/cgiform/SetProgramInfo)" || true
[ "$r" = success ] || fail "SetProgramInfo answered '$r'"
wait_for 300 both_started $((n0 + 1)) || fail "the channels did not restart on their new outputs"
# The SRT listener's output restarts when its caller leaves, at the end of
# the capture: within it the capture itself shows a restart (below).
n0="$(starts 0)"
url="$("$src/tools/watch" "$R" 1 output)"
"${enter[@]}" python3 "$here/tscheck.py" rtsp "${url#* }" "$seconds" "$R/rtsp1.ts" &
captures=($!)
srt_capture "$R/srt2.ts" 9002 "$seconds" || fail "nothing received from the SRT listener"
for c in "${captures[@]}"; do wait "$c" || fail "capture failed"; done
[ "$(starts 0)" -eq "$n0" ] || fail "channel 1's output restarted while its RTSP session was received"
kill "$probe" && wait "$probe" || true

status=0
for f in udp1 rtp2 rtsp1 srt2; do
  [ -s "$R/$f.ts" ] || fail "nothing received in $f"
  case "$f" in *1) ids=("${ids1[@]}") muxer=Muxer-00 ;; *) ids=("${ids2[@]}") muxer=Muxer-01 ;; esac
  # an RTSP session's packets leave through the server's threads too, an SRT
  # caller's reach the capture when the receiver hands them on
  [ "$f" = rtsp1 ] && muxer="$muxer,live/channel-1,rtsp-delivery,src:src"
  [ "$f" = srt2 ] && muxer="$muxer,receiver:SRT:TsbPd,receiver:srt-live-transm"
  case "$f" in udp1 | rtp2) clock=clock ;; *) clock= ;; esac
  python3 "$here/tscheck.py" timing "$R/$f.ts" steady arrival lead $clock "stalls=$R/stalls.txt" \
    "waits=$R/stalls.txt.waits@$muxer" "journal=$R/log/board.log" "log=$R/app.out" || status=1
  python3 "$here/tscheck.py" tables "$R/$f.ts" "${ids[@]}" || status=1
  tsreport_zero_rates "$R/$f.ts" || status=1
done
[ "$status" -eq 0 ] || fail "transport timing or service tables wrong on an output"
board_stop || fail "exit status $?"
echo "UDP and RTP for ${clock_seconds} s, their PCR a clock; RTSP and SRT for ${seconds} s: PCRs that rise and arrive within 40 ms, arrival before decoding time and the service tables hold: ok"
