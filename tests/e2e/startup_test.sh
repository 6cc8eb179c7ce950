#!/usr/bin/env bash
# Starts the program on a fresh board, stops it with SIGTERM and checks the
# boot line, the start-up script's argument, the module lines and the exit.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app_args=(mtd5)
ORV_BOARD_NAME=e2e
. "$here/onboard.sh"

# no board root, no start
if env -u ORV_BOARD_ROOT "$app" >/dev/null 2>&1; then fail "started without ORV_BOARD_ROOT"; fi

board_run
# waited for with room for a busy machine: what is checked is the order, not the speed
wait_for 300 in_log "Create COrvAencManage class!" || true
grep -q "Boot Program on /dev/mtd5" "$log" || fail "no boot line"
sleep 2   # let the modules start their threads

t0=$(date +%s%N)
status=0
board_stop || status=$?
t1=$(date +%s%N)
elapsed_ms=$(( (t1 - t0) / 1000000 ))
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$elapsed_ms" -le 1500 ] || fail "shutdown took ${elapsed_ms} ms"

tail -n 1 "$log" | grep -q "Exit Ostrawave_KV2_V1.0 Program!" || fail "exit line is not last"
[ -f "$R/state/runsh.args" ] || fail "run.sh was not run"
port="$(cat "$R/state/runsh.args")"
[[ "$port" =~ ^[0-9]+$ ]] || fail "run.sh argument '$port'"

# creation lines in start-up order, destruction lines of the listed modules in reverse
created=$(grep -o 'Create [A-Za-z0-9_]* class!' "$log" | awk '{print $2}' || true)
for m in $created; do
  grep -q "Destroy $m class!" "$log" || fail "$m created but not destroyed"
done
# the top-level modules, in the order the entry point creates them
order=(COrv_kv2 COrvgpio COrvTsMuxManage COrvwebs COrvViManage COrvVencManage COrvAencManage)
present=()
for m in "${order[@]}"; do
  if grep -qx "$m" <<<"$created"; then present+=("$m"); fi
done
last=-1
for m in "${present[@]}"; do
  line=$(grep -n "Create $m class!" "$log" | head -n 1 | cut -d: -f1)
  [ "$line" -gt "$last" ] || fail "$m created out of order"
  last=$line
done
last=-1
for ((i=${#present[@]}-1; i>=0; i--)); do
  m=${present[$i]}
  line=$(grep -n "Destroy $m class!" "$log" | tail -n 1 | cut -d: -f1)
  [ "$line" -gt "$last" ] || fail "$m destroyed out of reverse order"
  last=$line
done
echo "boot, run.sh ($port), ${#present[@]} listed modules, shutdown in ${elapsed_ms} ms: ok"
