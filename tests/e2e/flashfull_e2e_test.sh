#!/usr/bin/env bash
# The flash partition a box meets after months of daily starts: on its 1 MiB
# PARAM partition a fresh board renders its banners and writes its files,
# then the log takes what 90 starts write (each start's lines, 90 times over,
# as far as the partition holds them). On the next start the log keeps to its
# budget with its newest lines, a device name is stored, a 600-character
# banner on both channels leaves a second name storable (a banner the flash
# cannot hold is refused and the status messages say so), and a factory reset
# is stored with the banners gone, after which the box reboots.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORV_BOARD_NAME=flashfull-e2e
. "$here/onboard.sh"

mtd="$R/mnt/mtd"
param="$mtd/workparam_base.xml"
starts=90
budget=$((128 * 1024))

program() { cat "$R/run/program.pid" 2>/dev/null; }
post() { "${enter[@]}" curl -s --max-time 10 -u mirp:mirp --data-binary "$2" "http://127.0.0.1/cgiform/$1"; }
# the status texts the page shows, as GetBasicInfo hands them out one by one
status_texts() {
  local i msg
  for i in 1 2 3 4 5 6 7 8; do
    # (a text ends with CR LF, which the attribute keeps as it is)
    msg="$("${enter[@]}" curl -s --max-time 10 -u mirp:mirp http://127.0.0.1/cgiform/GetBasicInfo | tr -d '\r\n' |
      sed -n 's/.* MSG="\([^"]*\)".*/\1/p')"
    [ -n "$msg" ] && echo "$msg"
  done
  return 0
}
rendered() { [ -s "$mtd/osd/msg/0/msg.bmp" ] && [ -s "$mtd/osd/msg/1/msg.bmp" ]; }
log_bytes() { du -s -B1 "$mtd/log" | cut -f1; }

# --- a fresh board: its files and both factory banners
board_run
wait_for 300 rendered || fail "the factory banners were not rendered"
wait_for 300 test -s "$param" || fail "no parameter file"
board_stop || fail "the first start did not stop cleanly"
devid="$(cat "$R/sim/deviceid")"
echo "fresh board: $(df -B1 --output=used "$mtd" | tail -n 1) bytes of the partition used"

# --- the log of 90 starts, each as long as the first one's
one_start="$(cat "$log")"
for _ in $(seq 2 "$starts"); do printf '%s\n' "$one_start"; done >> "$log" 2>/dev/null || true
echo "seeded: the log holds $(log_bytes) bytes, $(df -B1 --output=avail "$mtd" | tail -n 1) bytes free"

# (the log holds the lines of the starts before: the web server is asked)
answers() { [ "$("${enter[@]}" curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1/)" = 401 ]; }
board_start
wait_for 300 answers || fail "the web server did not start"
first="$(program)"

r="$(post SetBasicInfo "<BASIC ID=\"$devid\" DEVNAME=\"first\"/>")"
[ "$r" = success ] || fail "the first device name answered '$r'"
grep -q 'NAME="first"' "$param" || fail "the first device name was not stored"

text="$(head -c 600 /dev/zero | tr '\0' 'W')"
answers=""
for ch in 1 2; do
  answers+="$(post SetOSD "<OSD ID=\"$devid\" CH=\"$ch\"><MSG ENABLE=\"1\" INFO=\"$text\"/></OSD>") "
done
echo "600-character banners: $answers"
sleep 2  # the renderer's two passes, had a banner been taken
if [ "$answers" != "success success " ]; then
  texts="$(status_texts)"
  grep -q 'banner not stored: the flash is full' <<<"$texts" || fail "a refused banner is not said where the user sees it: '$texts'"
fi

r="$(post SetBasicInfo "<BASIC ID=\"$devid\" DEVNAME=\"second\"/>")"
[ "$r" = success ] || fail "the second device name answered '$r' beside the 600-character banners"
grep -q 'NAME="second"' "$param" || fail "the second device name was not stored"

# the log keeps to its budget, with the lines of this start last
[ "$(log_bytes)" -le "$budget" ] || fail "the log takes $(log_bytes) bytes, more than its budget of $budget"
tail -n 1 "$log" | grep -q "^$(date +%Y-)" || fail "the log does not end with a line: $(tail -c 200 "$log")"
grep -q "HTTP server on 0.0.0.0:80" "$log" || fail "the log lost the lines of this start"

r="$(post SetDefault "<FACTORY ID=\"$devid\"/>")"
[ "$r" = success ] || fail "the factory reset answered '$r'"
! grep -q 'NAME="second"' "$param" || fail "the factory reset was not stored"
[ ! -e "$mtd/osd/msg/0/msg.bmp" ] && [ ! -e "$mtd/osd/msg/1/msg.bmp" ] || fail "the banners stayed after the reset"
rebooted() { local now; now="$(program)"; [ -n "$now" ] && [ "$now" != "$first" ]; }
wait_for 300 rebooted || fail "the unit did not reboot after the reset"
board_stop || true
echo "a full flash: names stored, banners refused or stored, the factory reset stored and rebooted: ok"
