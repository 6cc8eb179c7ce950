#!/usr/bin/env bash
# The whole program on a small CPU: it shares one core with two busy loops,
# as the web server and the overlays share the device's core with the
# multiplexers. Both channels' UDP outputs, received inside the program's
# namespace on the other cores, must stay continuous on every PID, and each
# picture must leave within 100 ms of the sound of its moment (the encoder's
# pictures come late on a starved core; the output waits for them).
set -euo pipefail
app="$1"
seconds="${2:-20}"
src="${ORV_SOURCE_DIR:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
R="$(mktemp -d /tmp/orv-pressure-e2e-XXXXXX)"
pid=""
busy=()
cleanup() {
  local b
  for b in "${busy[@]}"; do kill "$b" 2>/dev/null || true; done
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "${ORV_KEEP:-}" ] || rm -rf "$R"
}
trap cleanup EXIT
log="$R/mnt/mtd/log/sdk.log"
fail() { echo "FAIL: $*"; echo "--- log:"; tail -n 40 "$log" 2>/dev/null || true; exit 1; }

# The program and the loops on the last core this test may use; the
# receivers on the others.
last="$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')"
others="$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[:-1] or c)))')"

"$src/tools/simboard" init "$R" >/dev/null
taskset -c "$last" "$src/tools/simboard" run "$R" -- "$app" > "$R/app.out" 2>&1 &
pid=$!

enter=(nsenter -n -t "$pid")
[ "$(id -u)" -eq 0 ] || enter=(nsenter -U --preserve-credentials -n -t "$pid")
# The receivers join once the program's namespace has its multicast route;
# both outputs run once the first key frames are in (about 2 s on an idle
# core), and the capture is running before.
in_log() { grep -qF -- "$1" "$log" 2>/dev/null; }
for _ in $(seq 1 300); do in_log "Create COrvtsmuxer[1]" && break; sleep 0.2; done
in_log "Create COrvtsmuxer[1]" || fail "the multiplexers were not made"
# The loops join the program's core once it has started (its start on a
# third of a core would only make the test longer), for the whole capture.
for _ in 1 2; do
  taskset -c "$last" bash -c 'while :; do :; done' &
  busy+=($!)
done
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
# continuity errors per PID from the first packet on.
status=0
for ch in 1 2; do
  echo "channel $ch: $(wc -l < "$R/ch$ch.ts.sizes") datagrams"
  python3 "$here/tscheck.py" cc "$R/ch$ch.ts" || status=1
  python3 "$here/tscheck.py" sync "$R/ch$ch.ts" || status=1
  awk '$1 % 188 != 0 { bad++ } END { exit bad > 0 }' "$R/ch$ch.ts.sizes" || { echo "channel $ch: cut datagrams"; status=1; }
done
[ "$status" -eq 0 ] || fail "continuity errors, cut datagrams or picture and sound apart under CPU pressure"
grep -q "Start Muxer \[1\]" "$log" || fail "channel 2 never started"

for b in "${busy[@]}"; do kill "$b" 2>/dev/null || true; done
busy=()
kill -TERM "$pid"
wait "$pid" || fail "exit status $?"
pid=""
echo "both channels continuous and in step for ${seconds} s beside two busy loops on core $last: ok"
