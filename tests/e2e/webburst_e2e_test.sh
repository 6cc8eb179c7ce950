#!/usr/bin/env bash
# A burst of banner changes does not starve the watchdog. Both inputs at
# 1080p; 25 s after a keep-alive (one every 30 s, a reset after 50 s) the
# pages send 130 SetOSD requests at once (1203-character banners, H 4 and 5 in
# turn, both channels), then 130 more. The board is not reset (no "wdt reset"
# in its journal, the program keeps its PID), no keep-alive comes more than a
# few seconds after its 30 s, and every request gets an answer: a status,
# where a refusal for overload (503) counts and an empty reply does not.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORV_BOARD_NAME=webburst-e2e
. "$here/onboard.sh"

burst=130
# how late a keep-alive may come after its 30 s, in ms
late_ms=5000

program() { cat "$R/run/program.pid" 2>/dev/null; }
now_ms() { date +%s%3N; }
keepalives() { awk '$2 == "wdt" && $3 == "keepalive" { print $1 }' "$R/log/board.log"; }
muxing() { in_log "Start Muxer [0]" && in_log "Start Muxer [1]"; }
answers() { [ "$("${enter[@]}" curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1/)" = 401 ]; }

"$src/tools/simboard" init "$R" >/dev/null
"$src/tools/simboard" set "$R" it6801_1 width=1920 height=1080
"$src/tools/simboard" set "$R" it6801_2 width=1920 height=1080
board_start
wait_for 300 answers || fail "the web server did not start"
wait_for 50 test -s "$R/run/program.pid" || fail "no program PID"
first="$(program)"
devid="$(cat "$R/sim/deviceid")"

# The requests: a 1203-character banner each, H 4 and 5 in turn, channel 1
# and 2 in turn, as curl's configuration for one transfer each.
info="$(python3 -c 'print(("A banner of the web pages, sent in a burst. " * 30)[:1203])')"
[ "${#info}" -eq 1203 ] || fail "the banner text is ${#info} characters"
make_config() {
  local file="$1" from="$2" i
  : > "$file"
  for i in $(seq "$from" $((from + burst - 1))); do
    printf '<OSD ID="%s" CH="%d"><MSG ENABLE="1" Y="600" H="%d" INFO="%s"/></OSD>' \
      "$devid" $((i % 2 + 1)) $((i / 2 % 2 + 4)) "$info" > "$R/doc.$i"
    [ "$i" = "$from" ] || echo next >> "$file"
    cat >> "$file" <<EOF
url = "http://127.0.0.1/cgiform/SetOSD"
user = "mirp:mirp"
data-binary = "@$R/doc.$i"
output = "/dev/null"
max-time = 100
write-out = "%{http_code} %{exitcode} %{time_total}\\n"
EOF
  done
}
make_config "$R/first.curl" 0
make_config "$R/second.curl" "$burst"
send() { "${enter[@]}" curl -s --parallel --parallel-immediate --parallel-max "$burst" -K "$1" > "$2" 2>/dev/null || true; }

# 25 s after a keep-alive (the one at the start, or the next when the
# channels took longer than that to start), both channels encoding
since="$(keepalives | tail -n 1)"
[ -n "$since" ] || fail "no keep-alive in the board's journal"
wait_for 300 muxing || fail "the channels did not start"
if [ $((since + 25000 - $(now_ms))) -lt 1000 ]; then
  later() { [ "$(keepalives | tail -n 1)" != "$since" ]; }
  wait_for 250 later || fail "no keep-alive 30 s after the one at $since"
  since="$(keepalives | tail -n 1)"
fi
wait=$((since + 25000 - $(now_ms)))
sleep "$(printf '%d.%03d' $((wait / 1000)) $((wait % 1000)))"
start="$(now_ms)"
send "$R/first.curl" "$R/first.out" &
one=$!
sleep 1
send "$R/second.curl" "$R/second.out" &
two=$!
helpers+=("$one" "$two")
wait "$one" "$two"
took=$(($(now_ms) - start))

# The keep-alive due 30 s after the one before the burst.
next_due() { keepalives | awk -v t="$since" '$1 > t { found = 1 } END { exit !found }'; }
wait_for $(((since + 30000 + late_ms - $(now_ms)) / 200 + 5)) next_due || true

cat "$R/first.out" "$R/second.out" > "$R/answers"
echo "burst of $((2 * burst)) requests answered in $took ms:"
awk '{ n[$1]++; t += $3; if ($3 > m) m = $3 }
     END { for (c in n) printf "  status %s: %d\n", c, n[c]; if (NR) printf "  %.2f s per request on average, %.2f s the longest\n", t / NR, m }' \
  "$R/answers"
echo "keep-alives after the burst's moment (ms after the one before it, then how late):"
keepalives | awk -v t="$since" '$1 >= t { if (p) printf "  %d ms (%+d)\n", $1 - p, $1 - p - 30000; p = $1 }'

[ "$(grep -c " wdt reset" "$R/log/board.log" || true)" = 0 ] || fail "the watchdog reset the board"
[ "$(program)" = "$first" ] || fail "the program was started again: PID $first, now $(program)"
late="$(keepalives | awk -v limit=$((30000 + late_ms)) 'p && $1 - p > limit { print $1 - p } { p = $1 }')"
[ -z "$late" ] || fail "keep-alives came $(echo $late) ms after the one before them"
next_due || fail "no keep-alive within $((30 + late_ms / 1000)) s of the one before the burst"
[ "$(wc -l < "$R/answers")" -eq $((2 * burst)) ] || fail "curl reported $(wc -l < "$R/answers") of $((2 * burst)) transfers"
empty="$(awk '$1 == "000"' "$R/answers" | wc -l)"
[ "$empty" -eq 0 ] || fail "$empty of $((2 * burst)) requests got no answer (curl: $(awk '$1 == "000" { print $2 }' "$R/answers" | sort | uniq -c | tr -s ' \n' ' '))"
other="$(awk '$1 != "200" && $1 != "503"' "$R/answers" | wc -l)"
[ "$other" -eq 0 ] || fail "$other requests answered neither 200 nor 503"
echo "PASS"
