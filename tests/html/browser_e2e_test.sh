#!/usr/bin/env bash
# The web pages in a headless Chromium against the whole program on a fresh
# board, started the way make run starts it (tools/runboard, relays on
# 127.0.0.1). The browser runs in a network namespace of its own and reaches
# the page through the board's relay socket on a port other than 80, so the
# page's own requests pass the origin check through a relay. Screenshots of
# the sections and the grabbed pictures are kept in ORV_ARTIFACTS.
set -euo pipefail
app="$(readlink -f "$1")"
src="${ORV_SOURCE_DIR:?}"
build="${ORV_BUILD_DIR:-$(dirname "$app")}"
artifacts="${ORV_ARTIFACTS:-$build/tests/html/browser-artifacts}"
python=/usr/bin/python3
R="$(mktemp -d /tmp/orv-browser-e2e-XXXXXX)"
board="$R/board"
run_pid=""
browser_pid=""
cleanup() {
  set +e  # a process that is gone already must not keep its folder
  if [ -n "$browser_pid" ]; then
    kill -TERM -- "-$browser_pid" 2>/dev/null
    wait "$browser_pid" 2>/dev/null
  fi
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
  fi
  rm -rf "$R" || { sleep 1; rm -rf "$R"; }
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- log:"; tail -n 30 "$board/mnt/mtd/log/sdk.log" 2>/dev/null || true; exit 1; }
# wait_for N CMD...: until CMD succeeds, for N tenths of a second of a machine
# at full speed, and ten times that (N seconds) for a busy one.
wait_for() { local end=$(( $(date +%s) + $1 )); shift; until "$@"; do [ "$(date +%s)" -lt "$end" ] || return 1; sleep 0.1; done; }

for tool in chromium socat ffmpeg ffprobe curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/install-deps installs it)"
done
"$python" -c 'import websocket' 2>/dev/null || fail "python3-websocket is missing (tools/install-deps installs it)"
rm -rf "$artifacts"; mkdir -p "$artifacts"

user="$(sed -n 's/^ORV_FACTORY_USER:[A-Z]*=//p' "$build/CMakeCache.txt")"
password="$(sed -n 's/^ORV_FACTORY_PASSWORD:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ -n "$user" ] || fail "no factory account in $build/CMakeCache.txt"

# ports on this machine the kernel has just had free
read -r http_port rtsp1 rtsp2 < <("$python" - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)
HTTP_PORT="$http_port" RTSP_PORT_1="$rtsp1" RTSP_PORT_2="$rtsp2" RTSP="" \
  "$src/tools/runboard" "$board" "$app" "$build" > "$R/run.out" 2>&1 &
run_pid=$!
wait_for 100 test -s "$board/run/app.pid" || { cat "$R/run.out"; fail "the board did not start"; }
app_pid="$(cat "$board/run/app.pid")"

# --- make run: what it prints, and the pages through its relay on this machine
grep -qF "http://127.0.0.1:$http_port/" "$R/run.out" || fail "make run names no web address: $(cat "$R/run.out")"
grep -qF "user \"$user\", password \"$password\"" "$R/run.out" || fail "make run names no factory account"
grep -qF "rtsp://127.0.0.1:$rtsp1/live/channel-1" "$R/run.out" || fail "make run names no RTSP address"
grep -q 'make run RTSP=1' "$R/run.out" || fail "make run does not say how to switch to RTSP"
base="http://127.0.0.1:$http_port"
up() { [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$base/")" = 401 ]; }
wait_for 100 up || fail "no web server through the relay"
location="$(curl -s -D - -o /dev/null --max-time 5 -u "$user:$password" "$base/" | tr -d '\r' | sed -n 's/^Location: //p')"
[ "$location" = "$base/index.asp" ] || fail "start page through the relay: $location"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -u "$user:$password" -H "Origin: $base" "$base/index.asp")"
[ "$code" = 200 ] || fail "the relay's own origin refused: $code"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -u "$user:$password" -H "Origin: http://127.0.0.1" "$base/index.asp")"
[ "$code" = 403 ] || fail "another origin accepted through the relay: $code"
ss -Htln "sport = :$http_port" | grep -q '127.0.0.1:' || fail "the relay does not listen on 127.0.0.1"
! ss -Htln "sport = :$http_port" | grep -vq '127.0.0.1:' || fail "the relay listens beyond 127.0.0.1"

# --- the browser, in a namespace of its own: the page at 127.0.0.1:8080
# through the board's relay socket, the debugging port through a socket too
ns=(unshare -n)
[ "$(id -u)" -eq 0 ] || ns=(unshare -rn)
devtools="$R/devtools.sock"
setsid "${ns[@]}" -- bash -c '
  ip link set lo up || exit 1
  socat -lf /dev/null TCP-LISTEN:8080,bind=127.0.0.1,reuseaddr,fork "UNIX-CONNECT:$1" &
  socat -lf /dev/null "UNIX-LISTEN:$2,fork,mode=600" TCP:127.0.0.1:9222 &
  exec chromium --headless=new --no-sandbox --disable-gpu --no-first-run --no-default-browser-check \
    --disable-background-networking --disable-component-update --disable-sync --disable-extensions \
    --mute-audio --user-data-dir="$3" --remote-debugging-port=9222 --remote-allow-origins=http://127.0.0.1:9222 \
    about:blank' browser "$board/run/http.sock" "$devtools" "$R/chrome" > "$R/browser.out" 2>&1 &
browser_pid=$!

enter='["nsenter", "-n", "-t", "'"$app_pid"'"]'
[ "$(id -u)" -eq 0 ] || enter='["nsenter", "-U", "--preserve-credentials", "-n", "-t", "'"$app_pid"'"]'
status=0
ORV_PAGE_URL="http://127.0.0.1:8080" ORV_HOST_URL="$base" ORV_HOST_RTSP_2="$rtsp2" ORV_BOARD="$board" ORV_ENTER="$enter" \
  ORV_ARTIFACTS="$artifacts" ORV_WORK="$R" ORV_DEVTOOLS_SOCKET="$devtools" \
  ORV_FACTORY_USER="$user" ORV_FACTORY_PASSWORD="$password" \
  timeout 160 "$python" "$src/tests/html/browser_steps.py" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- browser:"; tail -n 20 "$R/browser.out"
  fail "the pages' steps (status $status)"
fi
kill -TERM "$run_pid"; wait "$run_pid" || true
run_pid=""
echo "pages: every step passed; screenshots in $artifacts"
