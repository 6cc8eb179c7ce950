#!/usr/bin/env bash
# make run as a person meets it (tools/runboard, relays on 127.0.0.1): the
# terminal shows where to reach the box, each channel's real output and the
# log's ERROR lines, while the program's own output goes to a file; tools/watch
# follows the channel's output as set (RTSP, UDP, RTP, SRT listener); a reboot
# from the web lets the watchdog reset the board, and the program comes back
# as a new process that answers and streams; Ctrl-C ends it all without a
# restart; the next run keeps the board and its settings, and FRESH=1 starts
# from a new one.
set -euo pipefail
app="$(readlink -f "$1")"
src="${ORV_SOURCE_DIR:?}"
build="${ORV_BUILD_DIR:-$(dirname "$app")}"
R="$(mktemp -d /tmp/orv-runboard-XXXXXX)"
board="$R/board"
run_pid=""
cleanup() {
  set +e
  if [ -n "$run_pid" ]; then
    kill -TERM -- "-$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
  fi
  rm -rf "$R"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- terminal:"; tail -n 30 "$R/run.out" 2>/dev/null
  echo "--- log:"; tail -n 20 "$board/mnt/mtd/log/sdk.log" 2>/dev/null
  exit 1
}
wait_for() { local n="$1"; shift; for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done; "$@"; }

user="$(sed -n 's/^ORV_FACTORY_USER:[A-Z]*=//p' "$build/CMakeCache.txt")"
password="$(sed -n 's/^ORV_FACTORY_PASSWORD:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ -n "$user" ] || fail "no factory account in $build/CMakeCache.txt"
read -r http_port rtsp1 rtsp2 < <(/usr/bin/python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)
base="http://127.0.0.1:$http_port"

# start [ENV...]: make run in a process group of its own with SIGINT at its
# default, as a terminal starts it, so that Ctrl-C can be sent to the group
start() {
  : > "$R/run.out"
  env HTTP_PORT="$http_port" RTSP_PORT_1="$rtsp1" RTSP_PORT_2="$rtsp2" "$@" \
    /usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setpgid(0, 0)
os.execv(sys.argv[1], sys.argv[1:])' "$src/tools/runboard" "$board" "$app" "$build" > "$R/run.out" 2>&1 &
  run_pid=$!
  wait_for 150 grep -q '^New board:' "$R/run.out" || fail "no banner"
  wait_for 100 answers || fail "the web server does not answer through the relay"
}
# stop SIGNAL: to make run's process group, as the terminal sends Ctrl-C;
# sets status to make run's exit status
stop() {
  kill "-$1" -- "-$run_pid"
  ( sleep 20; kill -KILL -- "-$run_pid" ) >/dev/null 2>&1 &
  local timer=$!
  status=0
  wait "$run_pid" || status=$?
  kill "$timer" 2>/dev/null || fail "make run did not end on SIG$1"
  run_pid=""
}
answers() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -u "$user:$password" "$base/index.asp")" = 200 ]; }
program() { cat "$board/run/program.pid" 2>/dev/null; }
devid() { cat "$board/sim/deviceid"; }
route() { curl -s --max-time 5 -u "$user:$password" --data-binary "$2" "$base/cgiform/$1"; }
service_name() {
  curl -s --max-time 5 -u "$user:$password" "$base/cgiform/GetProgramInfo" |
    sed -n 's/.*<CHANNEL CH="1" SERVICENAME="\([^"]*\)".*/\1/p'
}
probe() { timeout 20 "$src/tools/watch" "$board" "$1" ffprobe 2>&1 || true; }
# a channel that has just (re)started may take a few seconds to answer
streams() {
  local i
  for i in 1 2 3 4; do
    grep -q "codec_name=h264" <<<"$(probe "$1")" && return 0
    sleep 1
  done
  return 1
}
restarted() { local now; now="$(program)"; [ -n "$now" ] && [ "$now" != "$first" ]; }

# --- a new board, channel 1 on RTSP: the banner, the terminal, the output file
start RTSP=1
grep -q "^Board root: $board (new: factory settings)" "$R/run.out" || fail "banner: board"
grep -qF "curl -u $user:$password $base/index.asp" "$R/run.out" || fail "banner: no command that shows the page"
grep -qE "^Channel 1: +RTSP rtsp://127.0.0.1:$rtsp1/live/channel-1$" "$R/run.out" || fail "banner: channel 1 is not RTSP"
grep -qE "^Channel 2: +UDP udp://239.0.0.100:10002 inside the board" "$R/run.out" || fail "banner: channel 2 is not UDP"
wait_for 100 grep -q "Output #0" "$board/log/app.out" || fail "the program's output is not in log/app.out"
! grep -q "Output #0" "$R/run.out" || fail "the program's output reaches the terminal"
# a request the box refuses logs an ERROR line, which the terminal shows
curl -s -o /dev/null --max-time 5 -u "$user:$password" "$base/no-such-page.asp" || true
wait_for 50 grep -q ' ERROR ' "$R/run.out" || fail "no ERROR line on the terminal: $(grep ' ERROR ' "$board/mnt/mtd/log/sdk.log" | tail -n 2)"

# --- tools/watch follows the RTSP channel, and the UDP one
streams 1 || fail "tools/watch on the RTSP channel: $(probe 1)"
streams 2 || fail "tools/watch on the UDP channel: $(probe 2)"
# and the output set on the box: RTP, then an SRT listener
[ "$(route SetProgramInfo "<CHANNELS ID=\"$(devid)\"><CHANNEL CH=\"2\" PROTOCOL=\"1\"/></CHANNELS>")" = success ] \
  || fail "RTP was not taken"
streams 2 || fail "tools/watch on the RTP channel: $(probe 2)"
[ "$(route SetProgramInfo "<CHANNELS ID=\"$(devid)\"><CHANNEL CH=\"2\" PROTOCOL=\"4\"><SRT MODE=\"1\" PORT=\"9002\"/></CHANNEL></CHANNELS>")" = success ] \
  || fail "the SRT listener was not taken"
streams 2 || fail "tools/watch on the SRT listener: $(probe 2)"

# --- a setting, then a reboot from the web: the watchdog resets the board
[ "$(route SetProgramInfo "<CHANNELS ID=\"$(devid)\"><CHANNEL CH=\"1\" SERVICENAME=\"Kept-1\"/></CHANNELS>")" = success ] \
  || fail "the service name was not taken"
first="$(program)"
[ -n "$first" ] || fail "no program.pid"
[ "$(route SetReboot "<REBOOT ID=\"$(devid)\"/>")" = success ] || fail "the reboot was not taken"
wait_for 150 restarted || fail "the program was not restarted"
kill -0 "$first" 2>/dev/null && fail "the program before the reset still runs"
grep -q " wdt timeout 2$" "$board/log/board.log" || fail "no reboot asked of the watchdog"
grep -q " wdt reset$" "$board/log/board.log" || fail "no reset in the board journal"
grep -q "the watchdog expired" "$R/run.out" || fail "the terminal does not say that the board reset"
wait_for 150 answers || fail "the web server does not answer after the reset"
[ "$(service_name)" = Kept-1 ] || fail "the service name after the reset: $(service_name)"
streams 1 || fail "channel 1 does not stream after the reset: $(probe 1)"

# --- Ctrl-C: make run ends, the program with it, and nothing starts again
second="$(program)"
stop INT
[ "$status" -eq 130 ] || fail "make run after Ctrl-C: status $status"
kill -0 "$second" 2>/dev/null && fail "the program still runs after Ctrl-C"
[ "$(grep -oE ' wdt .*' "$board/log/board.log" | tail -n 1)" = " wdt disable" ] || fail "the watchdog is not disabled at the exit"
[ "$(grep -c " wdt reset$" "$board/log/board.log")" -eq 1 ] || fail "a reset after Ctrl-C"

# --- the next make run keeps the board and its settings
start
grep -q "^Board root: $board (kept" "$R/run.out" || fail "banner: the board was not kept"
[ "$(service_name)" = Kept-1 ] || fail "the service name after make run again: $(service_name)"
grep -qE "^Channel 1: +RTSP " "$R/run.out" || fail "banner: channel 1 is no longer RTSP"
grep -qE "^Channel 2: +SRT srt://127.0.0.1:9002 inside the board" "$R/run.out" || fail "banner: channel 2 is not the SRT listener"
stop TERM
[ "$status" -eq 143 ] || fail "make run after SIGTERM: status $status"

# --- FRESH=1 starts from a new board
start FRESH=1
grep -q "^Board root: $board (new: factory settings)" "$R/run.out" || fail "banner: FRESH=1 kept the board"
[ "$(service_name)" = Velna-1 ] || fail "the service name on a new board: $(service_name)"
grep -qE "^Channel 1: +UDP " "$R/run.out" || fail "banner: channel 1 on a new board"
stop TERM
echo "make run: banner, ERROR lines, watch over RTSP, reset by the watchdog, Ctrl-C, kept and new board: ok"
