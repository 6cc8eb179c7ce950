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
R="$(mktemp -d /tmp/orv-webslimits-e2e-XXXXXX)"
pid=""
flood=""
cleanup() {
  [ -n "$flood" ] && kill -KILL "$flood" 2>/dev/null
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$R"
}
trap cleanup EXIT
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
import errno, socket, time
COUNT, SECONDS = 1100, 15
head = b"GET /index.asp HTTP/1.1\r\nHost: box\r\nX-Slow: " + b"x" * 200
def open_one():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", 80))
    except BlockingIOError:
        pass
    return [s, 0]
conns = [open_one() for _ in range(COUNT)]
end = time.monotonic() + SECONDS
while time.monotonic() < end:
    for c in conns:
        try:
            c[0].send(head[c[1] % len(head):c[1] % len(head) + 1])
            c[1] += 1
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.ENOTCONN):
                continue
            c[0].close()
            c[:] = open_one()
    time.sleep(1)
PY
"${enter[@]}" bash -c "ulimit -n 4096 && exec python3 '$R/flood.py'" &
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
wait "$flood" || true
flood=""

accept_lines="$(cat "$R/app.out" "$log" | grep -ci 'accept' || true)"
[ "$accept_lines" -le 10 ] || fail "$accept_lines lines about accept errors"
socket_lines="$(grep -c 'Can not create socket' "$log" || true)"
[ "$socket_lines" -eq 0 ] || fail "the network thread found no socket $socket_lines times"
out_size="$(stat -c %s "$R/app.out")"
[ "$out_size" -lt 1000000 ] || fail "output of $out_size bytes"

kill -TERM "$pid"; status=0; wait "$pid" || status=$?; pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
echo "PASS: $(grep -F 'connections closed' "$log" | tail -n 1)"
