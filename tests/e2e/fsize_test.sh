#!/usr/bin/env bash
# A file-size limit reached while logging: the write fails like any failed
# write (a full disk), and the program keeps running and stops cleanly.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
. "$src/tests/e2e/flashns.sh"
R="$(mktemp -d /tmp/orv-e2e-fsize-XXXXXX)"
pid=""
cleanup() { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; flash_release "$R"; rm -rf "$R"; }
trap cleanup EXIT
flash_mount "$R"
log="$R/mnt/mtd/log/sdk.log"
fail() { echo "FAIL: $*"; echo "--- output:"; tail -c 1000 "$R/app.out" 2>/dev/null || true; exit 1; }

limit=4096   # bytes: the start-up alone logs more than this
"$src/tools/simboard" init "$R" >/dev/null
"$src/tools/simboard" run "$R" -- prlimit --fsize="$limit" -- "$app" >"$R/app.out" 2>&1 &
pid=$!
# the program itself: simboard run, its parent, outlives it while the
# board's watchdog is armed
program() { cat "$R/run/program.pid" 2>/dev/null; }
deadline=$(( $(date +%s) + 60 ))
while [ "$(date +%s)" -lt "$deadline" ]; do
  [ "$(stat -c %s "$log" 2>/dev/null || echo 0)" -ge "$limit" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
first="$(program)"
size="$(stat -c %s "$log" 2>/dev/null || echo 0)"
[ "$size" -eq "$limit" ] || fail "the log is $size bytes, not at the limit of $limit"
sleep 2   # the modules keep starting and logging past the limit
{ [ -n "$first" ] && kill -0 "$first" 2>/dev/null && [ "$(program)" = "$first" ]; } || fail "the program ended at the file-size limit"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
echo "log held at ${limit} bytes, program ran on and stopped cleanly: ok"
