#!/usr/bin/env bash
# Input churn: the whole program on a fresh simulated board while channel 1's
# HDMI input changes over and over, as hot-plugs and source switches do on a
# box in the field. Channel 1 cycles 20 times between 1280x720p25 and
# 1920x1080p30 and loses its signal 10 times; channel 2 streams throughout.
# Prints the resident memory after the first 1080p30 start and after the last
# cycle, their ratio (target <= 1.15), and the threads and open descriptors
# before and after (target: equal).
#
#   inputchurn.sh ORVAPP [DWELL_SECONDS]     (DWELL default 4: time per input state)
set -euo pipefail
app="${1:?usage: inputchurn.sh ORVAPP [DWELL_SECONDS]}"
dwell="${2:-4}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
simboard="$here/../../tools/simboard"
R="$(mktemp -d /tmp/orv-inputchurn-XXXXXX)"
pid=""
cleanup() { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$R"; }
trap cleanup EXIT
die() { echo "inputchurn: $*" >&2; exit 1; }

"$simboard" init "$R" >/dev/null
"$simboard" run "$R" -- "$app" >"$R/app.out" 2>&1 &
pid=$!
log="$R/mnt/mtd/log/sdk.log"
# the program itself, which simboard run starts as its child
for _ in $(seq 1 50); do [ -s "$R/run/program.pid" ] && break; sleep 0.1; done
app_pid="$(cat "$R/run/program.pid")"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status"; }
threads() { ls "/proc/$app_pid/task" | wc -l; }
fds() { ls "/proc/$app_pid/fd" | wc -l; }
alive() { kill -0 "$app_pid" 2>/dev/null || die "the program ended: $(tail -c 400 "$R/app.out")"; }
input() { "$simboard" set "$R" it6801_1 "$@"; sleep "$dwell"; alive; }
# Both channels' outputs have started (or started again) since the mark.
wait_streaming() {
  local mark="$1" i
  for i in $(seq 1 150); do
    [ "$(tail -n +"$mark" "$log" 2>/dev/null | grep -c 'Start to creat mux-0 thread')" -ge 1 ] && return 0
    sleep 0.1
  done
  die "channel 1 did not start"
}

for _ in $(seq 1 100); do [ -s "$log" ] && break; sleep 0.1; done
wait_streaming 1
sleep "$dwell"
mark=$(( $(wc -l <"$log") + 1 ))
input width=1920 height=1080 rate=30
wait_streaming "$mark"
sleep 2
rss0=$(rss_kb); thr0=$(threads); fd0=$(fds)
echo "first 1080p30 start: rss ${rss0} kB, ${thr0} threads, ${fd0} descriptors"

for i in $(seq 1 20); do
  input width=1280 height=720 rate=25
  input width=1920 height=1080 rate=30
  if [ $((i % 2)) -eq 0 ]; then
    input signal=0
    input signal=1
  fi
  echo "cycle $i: rss $(rss_kb) kB"
done
mark=$(( $(wc -l <"$log") + 1 ))
sleep 2
rss1=$(rss_kb); thr1=$(threads); fd1=$(fds)
echo "after the last cycle: rss ${rss1} kB, ${thr1} threads, ${fd1} descriptors"
awk -v a="$rss0" -v b="$rss1" 'BEGIN { printf "rss ratio %.3f (target <= 1.15)\n", b / a }'
echo "threads ${thr0} -> ${thr1}, descriptors ${fd0} -> ${fd1} (target: equal)"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || die "exit status $status"
