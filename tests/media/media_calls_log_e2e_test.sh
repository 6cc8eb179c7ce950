#!/usr/bin/env bash
# A healthy box reports no failed media call: after a fresh start, a restart
# of channel 1's output (a new service name), an input change on channel 2 and
# back, and a clean SIGTERM, neither the log (no "HI_MPI_" failure, no ERROR
# line of the media layer or naming a media call) nor the program's output
# (no "Error code=" line or failure of the SoC layer) holds one.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
sim="$src/tools/simboard"
ORV_BOARD_NAME=media-calls
. "$src/tests/e2e/onboard.sh"
count() { local n; n="$(grep -c -- "$1" "$log" 2>/dev/null)" || true; echo "${n:-0}"; }
logged() { [ "$(count "$1")" -ge "$2" ]; }

board_run
devid="$(cat "$R/sim/deviceid")"
wait_for 300 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"
wait_for 300 in_log "Start to creat mux-1 thread" || fail "channel 2's output did not start"

starts0="$(count "Start to creat mux-0 thread")"
r="$("${enter[@]}" curl -s --max-time 5 -u mirp:mirp --data-binary \
  "<CHANNELS ID=\"$devid\"><CHANNEL CH=\"1\" SERVICENAME=\"Hall\"/></CHANNELS>" \
  http://127.0.0.1/cgiform/SetProgramInfo)"
grep -q success <<<"$r" || fail "SetProgramInfo: $r"
wait_for 300 logged "Start to creat mux-0 thread" $((starts0 + 1)) || fail "channel 1's output did not restart"

starts1="$(count "Start to creat mux-1 thread")"
"$sim" set "$R" it6801_2 width=1920 height=1080 rate=30
wait_for 300 logged "Start to creat mux-1 thread" $((starts1 + 1)) || fail "channel 2 did not restart at 1080p30"
"$sim" set "$R" it6801_2 width=1280 height=720 rate=25
wait_for 300 logged "Start to creat mux-1 thread" $((starts1 + 2)) || fail "channel 2 did not restart at 720p25"
sleep 1

status=0
board_stop || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
bad="$(grep -E 'HI_MPI_[A-Za-z_]+.*(fail|FAIL|Fail)' "$log" || true)"
[ -z "$bad" ] || fail "failed media calls in the log of a healthy box:
$bad"
# the log's ERROR lines of the media layer's files, or naming a media call
media_files='(orvaenc|orvaencmanage|orvVenc|orvvencmanage|orvvi|orvOSD|orvC2P|audio_aac_adp|sample_comm_[a-z]+)\.cpp'
media_calls='HI_MPI_|SAMPLE_COMM_|Error code=|fuc:'
bad="$(grep -E '^[0-9-]+ [0-9:.]+ ERROR ' "$log" | grep -E "\[[0-9]+:$media_files:|$media_calls" || true)"
[ -z "$bad" ] || fail "media errors in the log of a healthy box:
$bad"
# the failure lines the media layer and the SoC layer print on the output
bad="$(grep -aE "$media_calls|\[Func\]:.*(failed|#########)|aac(enc| decoder)|invalid samplerate" "$R/app.out" || true)"
[ -z "$bad" ] || fail "failed media calls on the program's output of a healthy box:
$bad"
echo "start, restart, input change and back, clean exit: no failed media call in the log or on the output"
