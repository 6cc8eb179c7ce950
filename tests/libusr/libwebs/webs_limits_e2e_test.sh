#!/usr/bin/env bash
# The web server of the whole program under a flood of slow connections, as
# a small box has it: 1024 descriptors, and 1100 connections each sending one
# byte of a request head a second for 15 s (reopened when closed). A normal
# client is answered within 1 s throughout, the program stays up, and its
# output holds no flood of accept errors, nor the network thread's failures
# for want of a socket.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
sim="$src/tools/simboard"
. "$src/tests/e2e/flashns.sh"
R="$(mktemp -d /tmp/orv-webslimits-e2e-XXXXXX)"
pid=""
flood=""
cleanup() {
  [ -n "$flood" ] && kill -KILL "$flood" 2>/dev/null
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  flash_release "$R"
  rm -rf "$R"
}
trap cleanup EXIT
flash_mount "$R"
log="$R/mnt/mtd/log/sdk.log"
fail() { echo "FAIL: $*"; echo "--- log:"; tail -n 30 "$log" 2>/dev/null || true; exit 1; }
wait_for() { local n="$1"; shift; for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done; "$@"; }
in_log() { grep -qF -- "$1" "$log" 2>/dev/null; }

"$sim" init "$R" >/dev/null
"$sim" run "$R" -- prlimit --nofile=1024 "$app" > "$R/app.out" 2>&1 &
pid=$!
wait_for 100 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"
in_log "HTTP server takes up to 768 connections" || fail "connection limit: $(grep -F 'connections' "$log" | tail -n 1)"

enter=(nsenter -n -t "$pid")
[ "$(id -u)" -eq 0 ] || enter=(nsenter -U --preserve-credentials -n -t "$pid")

cat > "$R/flood.py" <<'PY'
import errno, socket, sys, time
COUNT, SECONDS = 1100, 15
head = b"GET /index.asp HTTP/1.1\r\nHost: box\r\nX-Slow: " + b"x" * 200
opened = connected = closed = 0
def open_one():
    global opened
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", 80))
    except BlockingIOError:
        pass
    opened += 1
    return [s, 0, False]  # socket, bytes sent, connected
conns = [open_one() for _ in range(COUNT)]
end = time.monotonic() + SECONDS
while time.monotonic() < end:
    for c in conns:
        try:
            c[0].send(head[c[1] % len(head):c[1] % len(head) + 1])
            c[1] += 1
            if not c[2]:
                c[2] = True
                connected += 1
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.ENOTCONN):
                continue
            closed += c[2]
            c[0].close()
            c[:] = open_one()
    time.sleep(1)
held = sum(1 for c in conns if c[2])
# the test reads this line: a flood that never reached the server fails it
print(f"flood: {opened} opened, {connected} connected, {closed} closed by the server, {held} held at the end")
sys.exit(0 if connected > 0 else 1)
PY
"${enter[@]}" bash -c "ulimit -n 4096 && exec python3 '$R/flood.py'" > "$R/flood.out" 2>&1 &
flood=$!
sleep 3

# the normal client: answered within 1 s, every time
for i in $(seq 1 8); do
  code="$("${enter[@]}" curl -s -o /dev/null -w '%{http_code}' --max-time 1 -u mirp:mirp \
    http://127.0.0.1/cgiform/GetNetInfo || true)"
  [ "$code" = 200 ] || fail "request $i during the flood: '$code'"
  kill -0 "$pid" 2>/dev/null || fail "the program ended"
  sleep 1
done
status=0; wait "$flood" || status=$?; flood=""
report="$(cat "$R/flood.out")"
[ "$status" -eq 0 ] || fail "the flood ended with status $status: $report"
# It ran: more connections reached the server than it takes, it closed some
# of them (the head deadline or the limit), and said so in its log.
read -r opened connected closed held < <(sed -n 's/^flood: \([0-9]*\) opened, \([0-9]*\) connected, \([0-9]*\) closed by the server, \([0-9]*\) held.*/\1 \2 \3 \4/p' <<<"$report") \
  || fail "no flood report: $report"
[ "$connected" -gt 768 ] || fail "the flood reached the server $connected times: $report"
[ "$closed" -gt 0 ] || fail "the server closed none of the flood: $report"
server_closed="$(sed -n 's/.*connections closed: \([0-9]*\) heads not complete.* \([0-9]*\) over the limit.*/\1 \2/p' "$log" \
  | awk '{ n += $1 + $2 } END { print n + 0 }')"
[ "$server_closed" -gt 0 ] || fail "the server logged no flood connection closed"

accept_lines="$(cat "$R/app.out" "$log" | grep -ci 'accept' || true)"
[ "$accept_lines" -le 10 ] || fail "$accept_lines lines about accept errors"
socket_lines="$(grep -c 'Can not create socket' "$log" || true)"
[ "$socket_lines" -eq 0 ] || fail "the network thread found no socket $socket_lines times"
out_size="$(stat -c %s "$R/app.out")"
[ "$out_size" -lt 1000000 ] || fail "output of $out_size bytes"

kill -TERM "$pid"; status=0; wait "$pid" || status=$?; pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
echo "PASS: $report; the server closed $server_closed"
