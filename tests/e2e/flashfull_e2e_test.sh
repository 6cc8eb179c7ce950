#!/usr/bin/env bash
# The flash partition a box meets after months of use, filled by the
# program's own writes in a box's usual order: on its 1 MiB PARAM partition a
# fresh board renders its banners and writes its files, two banners are set
# up, logos are uploaded until the flash refuses one, a customer is refused
# while a file the program does not know leaves less than the room kept for
# the settings, customers are added until their file is refused, then the
# log takes what 90 starts write (each start's lines, 90 times over, in the
# file and its older copy, as far as the partition holds them). On the next
# start the log keeps to its budget with its newest lines, a device name is
# stored, a 600-character banner on both channels leaves a second name
# storable (a banner the flash cannot hold is refused and the status messages
# say so), and the name survives a restart.
# Then a file the program does not know fills what is left: the log drops its
# older copy to take its lines, a save that fails says so whole on standard
# error, a factory reset whose save fails says what it removed and what it
# kept, and once the flash has room again the reset is stored with the
# banners and logos gone, after which the box reboots.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORV_BOARD_NAME=flashfull-e2e
. "$here/onboard.sh"

mtd="$R/mnt/mtd"
param="$mtd/workparam_base.xml"
custom="$mtd/custom1.xml"
starts=90
budget=$((128 * 1024))

program() { cat "$R/run/program.pid" 2>/dev/null; }
post() { "${enter[@]}" curl -s --max-time 10 -u mirp:mirp --data-binary "$2" "http://127.0.0.1/cgiform/$1"; }
# said TEXT: the status texts the page shows, as GetBasicInfo hands them out
# one by one, come to TEXT before they run out
said() {
  local i msg
  for i in $(seq 1 64); do
    # (a text ends with CR LF, which the attribute keeps as it is)
    msg="$("${enter[@]}" curl -s --max-time 10 -u mirp:mirp http://127.0.0.1/cgiform/GetBasicInfo | tr -d '\r\n' |
      sed -n 's/.* MSG="\([^"]*\)".*/\1/p')"
    [ -n "$msg" ] || return 1
    grep -qF -- "$1" <<<"$msg" && return 0
  done
  return 1
}
rendered() { [ -s "$mtd/osd/msg/0/msg.bmp" ] && [ -s "$mtd/osd/msg/1/msg.bmp" ]; }
log_bytes() { du -s -B1 "$mtd/log" | cut -f1; }
free_bytes() { df -B1 --output=avail "$mtd" | tail -n 1 | tr -d ' '; }
# upload_logo CH FILE: the answer of a logo upload for channel CH
upload_logo() {
  "${enter[@]}" curl -s --max-time 10 -u mirp:mirp -F "file=@$2;type=application/octet-stream" \
    "http://127.0.0.1/cgiform/UploadLogo?fval=%3CLOGO%20ID%3D%22$devid%22%20CH%3D%22$1%22%20ENABLE%3D%221%22%2F%3E"
}
# png FILE BYTES: a logo of BYTES bytes: a 2x2 grey PNG and the bytes after its
# end, which the picture's reader leaves unread (the flash holds them all)
png() {
  { base64 -d <<<'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAADklEQVR4nGNoAAMGCAUAKg4GARWeQtcAAAAASUVORK5CYII='
    head -c $(($2 - 71)) /dev/zero; } > "$1"
}
# fill FILE: a file the program does not know takes what the partition has left
fill() { dd if=/dev/zero of="$1" bs=4096 2>/dev/null || true; }

# --- a fresh board: its files and both factory banners
board_run
wait_for 300 rendered || fail "the factory banners were not rendered"
wait_for 300 test -s "$param" || fail "no parameter file"
devid="$(cat "$R/sim/deviceid")"
echo "fresh board: $(df -B1 --output=used "$mtd" | tail -n 1) bytes of the partition used"

# --- two banners set up
for ch in 0 1; do
  before="$(cat "$mtd/osd/msg/$ch/info" 2>/dev/null || true)"
  r="$(post SetOSD "<OSD ID=\"$devid\" CH=\"$((ch + 1))\"><MSG ENABLE=\"1\" INFO=\"Channel $((ch + 1)) banner\"/></OSD>")"
  [ "$r" = success ] || fail "banner $((ch + 1)) answered '$r'"
  redrawn() { [ -s "$mtd/osd/msg/$ch/info" ] && [ "$(cat "$mtd/osd/msg/$ch/info")" != "$before" ]; }
  wait_for 300 redrawn || fail "banner $((ch + 1)) was not rendered"
done

# --- logos until the flash refuses one: each channel's as large as it takes
# (a picture the flash cannot hold is refused, and a smaller one tried; the
# second channel's fills what the first one's left)
size="$(free_bytes)"
refused=0
last="$size"
for ch in 1 2; do
  while [ "$size" -ge 4096 ]; do
    png "$R/logo.png" "$size"
    r="$(upload_logo "$ch" "$R/logo.png")"
    [ "$r" = 0 ] && break
    [ "$r" = faild ] || fail "a logo of $size bytes answered '$r'"
    refused=$((refused + 1))
    last="$size"
    size=$((size * 3 / 4))
  done
  size=$((last - size))
done
[ "$refused" -gt 0 ] || fail "no logo was refused"
said 'logo not stored: the flash is full' || fail "the refused logo is not said"
echo "logos: $refused refused, $(free_bytes) bytes free"

entry="<CUSTOMER CUST=\"C\" NAME=\"$(head -c 6000 /dev/zero | tr '\0' 'n')\"/>"

# --- a customer far below the list's cap, on a flash that a file the program
# does not know left with 64 KiB: the entry would fit, but it would eat the
# room kept for the settings' saves (the customer list's copy alone at its cap
# takes more), so it is refused, said, and the list stays as it was
head -c $(($(free_bytes) - 64 * 1024)) /dev/zero > "$mtd/filler.0"
kept="$(cat "$custom")"
[ $(($(stat -c %s "$custom") + ${#entry})) -lt $((64 * 1024)) ] || fail "the customer list is near its cap already"
r="$(post AddCustomerInformation "$entry")"
[ "$r" = failed ] || fail "a customer that eats the room kept for the settings answered '$r'"
[ "$(cat "$custom")" = "$kept" ] || fail "a refused customer changed the customer file"
said 'Customer not added: the flash is full' || fail "the customer refused for the room kept is not said"
rm -f "$mtd/filler.0"

# --- customers added until their file is refused
added=0
for _ in $(seq 1 20); do
  kept="$(cat "$custom")"
  r="$(post AddCustomerInformation "$entry")"
  [ "$r" = success ] || break
  added=$((added + 1))
done
[ "$r" = failed ] || fail "no customer was refused (the last answered '$r')"
[ "$(cat "$custom")" = "$kept" ] || fail "a refused customer changed the customer file"
if [ "$(stat -c %s "$custom")" -lt $((64 * 1024 - 6100)) ]; then
  said 'Customer not added: the flash is full' || fail "the refused customer is not said"
fi
echo "customers: $added added, the file of $(stat -c %s "$custom") bytes, $(free_bytes) bytes free"
board_stop || fail "the first start did not stop cleanly"

# --- the log of 90 starts, each as long as the first one's, its older copy first
one_start="$(cat "$log")"
for _ in $(seq 1 20); do printf '%s\n' "$one_start"; done | tail -c $((64 * 1024 + 512)) > "$mtd/log/sdk.1.log" || true
for _ in $(seq 2 "$starts"); do printf '%s\n' "$one_start"; done >> "$log" 2>/dev/null || true
echo "seeded: the log holds $(log_bytes) bytes, $(free_bytes) bytes free"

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
  said 'banner not stored: the flash is full' || fail "a refused banner is not said where the user sees it"
fi

r="$(post SetBasicInfo "<BASIC ID=\"$devid\" DEVNAME=\"second\"/>")"
[ "$r" = success ] || fail "the second device name answered '$r' beside the 600-character banners"
grep -q 'NAME="second"' "$param" || fail "the second device name was not stored"

# the log keeps to its budget, with the lines of this start last
[ "$(log_bytes)" -le "$budget" ] || fail "the log takes $(log_bytes) bytes, more than its budget of $budget"
tail -n 1 "$log" | grep -q "^$(date +%Y-)" || fail "the log does not end with a line: $(tail -c 200 "$log")"
grep -q "HTTP server on 0.0.0.0:80" "$log" || fail "the log lost the lines of this start"
echo "the log of 90 starts kept to its budget: $(log_bytes) bytes, $(free_bytes) bytes free"

# --- the name survives a restart
board_stop || fail "the second start did not stop cleanly"
board_start
wait_for 300 answers || fail "the web server did not start again"
first="$(program)"
grep -q ' DEVNAME="second"' <<<"$("${enter[@]}" curl -s --max-time 10 -u mirp:mirp http://127.0.0.1/cgiform/GetBasicInfo)" \
  || fail "the device name did not survive a restart"

# --- a file the program does not know takes the rest: the log drops its
# older copy to go on (once its file's last block is full), and a save that
# fails says so whole, on standard error when the log cannot take it
fill "$mtd/filler.1"
for _ in $(seq 1 60); do
  r="$(post SetBasicInfo "<BASIC ID=\"$devid\" DEVNAME=\"third\"/>")"
  [ -e "$mtd/log/sdk.1.log" ] || break
done
[ ! -e "$mtd/log/sdk.1.log" ] || fail "the log kept its older copy on a full flash"
fill "$mtd/filler.2"
r="$(post SetBasicInfo "<BASIC ID=\"$devid\" DEVNAME=\"fourth\"/>")"
[ "$r" = faild ] || fail "a device name on a full flash answered '$r'"
! grep -q 'NAME="fourth"' "$param" || fail "the fourth device name was stored on a full flash"
grep -q 'workparam_base.xml not saved' "$R/app.out" || in_log 'workparam_base.xml not saved' \
  || fail "the failed save was not said"

# --- a factory reset whose save fails says what it removed and what it kept
mkdir "$param.tmp"
r="$(post SetDefault "<FACTORY ID=\"$devid\"/>")"
[ "$r" = faild ] || fail "the factory reset answered '$r' with the file's copy in the way"
grep -q 'workparam_base.xml not saved: the settings stay as they are; removed to make room: the banners, the logos' \
  "$log" "$R/app.out" || fail "the failed reset does not say what it removed"
rmdir "$param.tmp"
rm -f "$mtd"/filler.*
# no line of the log was cut: every one starts with its time
cut_lines="$(grep -cvE "^$(date +%Y-)|^[[:space:]]*$|^[*=#-]+" "$log" || true)"
[ "$cut_lines" -eq 0 ] || fail "$cut_lines log lines do not start with a time: $(grep -vE "^$(date +%Y-)" "$log" | head -n 3)"

r="$(post SetDefault "<FACTORY ID=\"$devid\"/>")"
[ "$r" = success ] || fail "the factory reset answered '$r'"
! grep -q 'NAME="second"' "$param" || fail "the factory reset was not stored"
[ ! -e "$mtd/osd/msg/0/msg.bmp" ] && [ ! -e "$mtd/osd/msg/1/msg.bmp" ] || fail "the banners stayed after the reset"
rebooted() { local now; now="$(program)"; [ -n "$now" ] && [ "$now" != "$first" ]; }
wait_for 300 rebooted || fail "the unit did not reboot after the reset"
board_stop || true
echo "a full flash: names stored, banners refused or stored, the factory reset stored and rebooted: ok"
