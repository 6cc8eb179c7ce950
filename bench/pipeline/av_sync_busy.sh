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
seconds="${ORV_BUSY_SECONDS:-30}"
ORV_BOARD_NAME=av-busy
. "$src/tests/e2e/onboard.sh"

# The last core this test may use carries the program and the loops; the
# recorders run on the others.
last="$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')"
others="$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[:-1] or c)))')"
core="${ORV_BUSY_CORE:-$last}"

board_run taskset -c "$core"
wait_for 150 in_log "Start to creat mux-1 thread" || fail "channel 2's output did not start"
wait_for 150 in_log "Start to creat mux-0 thread" || fail "channel 1's output did not start"
for _ in $(seq 1 "${ORV_BUSY_LOOPS:-2}"); do
  taskset -c "$core" bash -c 'while :; do :; done' &
  helpers+=($!)
done
sleep 3  # the channels settle under the load

taskset -c "$others" "$src/tools/watch" "$R" 1 record "$R/ch1.ts" "$seconds" &
rec1=$!
taskset -c "$others" "$src/tools/watch" "$R" 2 record "$R/ch2.ts" "$seconds" &
rec2=$!
wait "$rec1" || fail "nothing recorded on channel 1"
wait "$rec2" || fail "nothing recorded on channel 2"
for h in "${helpers[@]}"; do kill -KILL "$h" 2>/dev/null || true; done
helpers=()
board_stop || true

board_drops

ok=0
python3 "$src/tests/e2e/tscheck.py" sync "$R/ch1.ts" || ok=1
python3 "$src/tests/e2e/tscheck.py" sync "$R/ch2.ts" || ok=1
[ "$ok" -eq 0 ] || fail "picture and sound drift apart under load"
echo "both channels on one busy core for ${seconds} s: picture and sound within 100 ms"
