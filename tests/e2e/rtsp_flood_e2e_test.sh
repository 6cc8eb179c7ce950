#!/usr/bin/env bash
# The RTSP servers of the whole program under floods, as a small box has it:
# 1024 descriptors, both channels on RTSP. First 1100 plain connections held
# on the RTSP ports, sending nothing; then 300 sessions that play over TCP and
# never read. During each flood a settings save reaches the stored file, a new
# RTSP viewer is served, a web client is answered, and no thread of the
# program spins.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORV_BOARD_NAME=rtsp-flood-e2e
. "$here/onboard.sh"

board_run prlimit --nofile=1024
param="$R/mnt/mtd/workparam_base.xml"
wait_for 150 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"
wait_for 50 test -s "$R/run/program.pid" || fail "no program pid"
app_pid="$(cat "$R/run/program.pid")"
grep -q "Max open files *1024 " "/proc/$app_pid/limits" || fail "the program's descriptor limit is not 1024"
devid="$(cat "$R/sim/deviceid")"

web() { "${enter[@]}" curl -s --max-time 10 -u mirp:mirp "$@"; }

n0="$(starts 0)"
n1="$(starts 1)"
r="$(web --data-binary "<CHANNELS ID=\"$devid\"><CHANNEL CH=\"1\" PROTOCOL=\"3\"/><CHANNEL CH=\"2\" PROTOCOL=\"3\"/></CHANNELS>" \
  http://127.0.0.1/cgiform/SetProgramInfo)" || true
[ "$r" = success ] || fail "SetProgramInfo answered '$r'"
restarted() { [ "$(starts 0)" -gt "$n0" ] && [ "$(starts 1)" -gt "$n1" ]; }
wait_for 300 restarted || fail "the channels did not restart on RTSP"
serving() { [ "$(grep -c 'Start RtspThreadFunc' "$log")" -ge 2 ] && "${enter[@]}" bash -c \
  'exec 3<>/dev/tcp/127.0.0.1/8554 && exec 4<>/dev/tcp/127.0.0.1/8555' 2>/dev/null; }
wait_for 150 serving || fail "the RTSP servers do not serve"

descriptors() { ls "/proc/$app_pid/fd" 2>/dev/null | wc -l; }
threads() { ls "/proc/$app_pid/task" 2>/dev/null | wc -l; }
echo "at rest: $(descriptors) descriptors, $(threads) threads"

# A viewer of each channel reads the stream.
probe() {
  "${enter[@]}" timeout 40 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 \
    "rtsp://127.0.0.1:$1/live/channel-$(($1 - 8553))" 2>&1 || true
}
# The busiest thread's share of one core over 3 s, in percent, leaving out
# the threads of the SoC stand-in (the simulated hardware's capture and
# encoding, whose load depends on the machine).
busiest_thread() {
  python3 - "$app_pid" <<'PY'
import os, sys, time
pid = sys.argv[1]
def sample():
    times = {}
    for tid in os.listdir("/proc/%s/task" % pid):
        try:
            with open("/proc/%s/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            name = open("/proc/%s/task/%s/comm" % (pid, tid)).read().strip()
            times[tid] = (int(fields[11]) + int(fields[12]), name)
        except OSError:
            pass
    return times
a = sample(); t0 = time.monotonic()
time.sleep(3)
b = sample(); t1 = time.monotonic()
hz = os.sysconf("SC_CLK_TCK")
worst = max(((b[t][0] - a[t][0]) / hz / (t1 - t0) * 100, b[t][1]) for t in b
            if t in a and not b[t][1].startswith("soc-"))
print("%d %s" % (int(worst[0]), worst[1]))
PY
}
check_served() {
  local what="$1" name="$2" out share
  r="$(web --data-binary "<BASIC ID=\"$devid\" DEVNAME=\"$name\"/>" http://127.0.0.1/cgiform/SetBasicInfo)" || true
  [ "$r" = success ] || fail "$what: SetBasicInfo answered '$r'"
  wait_for 50 grep -qF "<BASIC NAME=\"$name\"" "$param" || fail "$what: the new name never reached the stored file"
  for port in 8554 8555; do
    out="$(probe "$port")"
    grep -q h264 <<<"$out" || fail "$what: a new viewer on $port was not served: $out"
  done
  code="$(web -o /dev/null -w '%{http_code}' http://127.0.0.1/cgiform/GetNetInfo)" || true
  [ "$code" = 200 ] || fail "$what: the web client got '$code'"
  share="$(busiest_thread)"
  echo "$what: $(descriptors) descriptors, $(threads) threads, $(awk '/VmRSS/ { print $2 " kB" }' "/proc/$app_pid/status") resident, busiest thread ${share#* } at ${share%% *}% of a core"
  [ "${share%% *}" -lt 90 ] || fail "$what: thread ${share#* } spins (${share%% *}% of a core)"
}

flood() {
  local mode="$1" count="$2" seconds="$3" ready="$R/$1.ready"
  "${enter[@]}" bash -c "ulimit -n 4096 && exec python3 '$here/rtspflood.py' $mode 8554,8555 $count $seconds '$ready'" \
    > "$R/$mode.out" 2>&1 &
  flood_pid=$!
  helpers+=("$flood_pid")
  wait_for 600 test -s "$ready" || fail "the $mode flood did not get through: $(cat "$R/$mode.out")"
}
end_flood() {
  local mode="$1"
  kill -TERM "$flood_pid" 2>/dev/null || true
  wait "$flood_pid" || fail "the $mode flood failed: $(cat "$R/$mode.out")"
  cat "$R/$mode.out"
}

# (a) 1100 plain connections, held while the checks run
flood connections 1100 100
read -r _ opened < "$R/connections.ready"
check_served "1100 connections" "flood-a"
end_flood connections
[ "$opened" -ge 1000 ] || fail "only $opened of 1100 connections were opened"

# (b) 300 sessions playing over TCP that never read
flood sessions 300 150
read -r _ played < "$R/sessions.ready"
check_served "300 stalled sessions" "flood-b"
end_flood sessions
[ "$played" -ge 280 ] || fail "only $played of 300 sessions played"

kill -0 "$pid" 2>/dev/null || fail "the program ended"
accept_lines="$(cat "$R/app.out" "$log" | grep -ci 'accept' || true)"
[ "$accept_lines" -le 10 ] || fail "$accept_lines lines about accept errors"
board_stop || fail "exit status $?"
echo "PASS"
