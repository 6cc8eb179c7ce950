#!/usr/bin/env bash
# Web server speed: the whole program on a fresh simulated board with the
# device's own pages, and keep-alive clients inside its network namespace
# asking for a static page (index.asp, with its device-ID substitution) and
# for a route (GetNetInfo) over and over. Prints requests per second and the
# 50th and 99th percentile answer times for 1 and 10 clients (target: a p50
# under 1 ms for one client on the static page).
#
#   bench_web.sh ORVAPP CLIENT [SECONDS]     (SECONDS default 5 per figure)
set -euo pipefail
app="${1:?usage: bench_web.sh ORVAPP CLIENT [SECONDS]}"
client="${2:?usage: bench_web.sh ORVAPP CLIENT [SECONDS]}"
seconds="${3:-5}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../.." && pwd)"
ORV_BOARD_NAME=benchweb
. "$src/tests/e2e/onboard.sh"

"$src/tools/simboard" init "$R" >/dev/null
[ -s "$R/tmp/html/index.asp" ] || cp "$src/html/index.asp" "$R/tmp/html/index.asp"
board_start
web_up() { in_log "HTTP server on 0.0.0.0:80" || { kill -0 "$pid" 2>/dev/null || fail "the program ended: $(tail -c 400 "$R/app.out")"; false; }; }
wait_for 50 web_up || fail "the web server did not start"

echo "index.asp: $(stat -c %s "$R/tmp/html/index.asp") bytes"
for path in /index.asp /cgiform/GetNetInfo; do
  for clients in 1 10; do
    "${enter[@]}" "$client" 127.0.0.1 80 "$path" "$clients" "$seconds" mirp:mirp
  done
done
board_stop || true
