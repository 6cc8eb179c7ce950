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
near=3072    # a log line is shorter than limit - near: the next one would not fit
"$src/tools/simboard" init "$R" >/dev/null
"$src/tools/simboard" run "$R" -- prlimit --fsize="$limit" -- "$app" >"$R/app.out" 2>&1 &
pid=$!
# the program itself: simboard run, its parent, outlives it while the
# board's watchdog is armed
program() { cat "$R/run/program.pid" 2>/dev/null; }
deadline=$(( $(date +%s) + 60 ))
while [ "$(date +%s)" -lt "$deadline" ]; do
  [ "$(stat -c %s "$log" 2>/dev/null || echo 0)" -ge "$near" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
first="$(program)"
sleep 2   # the modules keep starting and logging past the limit
# The log fills up to the limit with whole lines: a line the file cannot take
# whole is not written in part.
size="$(stat -c %s "$log" 2>/dev/null || echo 0)"
[ "$size" -ge "$near" ] && [ "$size" -le "$limit" ] || fail "the log is $size bytes, not up to the limit of $limit"
[ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n' ] || fail "the log's last line is cut"
{ [ -n "$first" ] && kill -0 "$first" 2>/dev/null && [ "$(program)" = "$first" ]; } || fail "the program ended at the file-size limit"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
echo "log held at $size of ${limit} bytes in whole lines, program ran on and stopped cleanly: ok"
