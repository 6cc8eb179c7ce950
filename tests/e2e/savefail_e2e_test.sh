#!/usr/bin/env bash
# Settings sent while the flash is full. The running program's file-size
# limit is lowered under the size of its parameter file (the smaller files,
# the customer list, the interface's state, an uploaded logo, still fit): each
# request answers its failure, and the unit is as it was: the parameter and
# customer files, the address of the interface, both channels streaming
# without a restart, the banner and the logo files, the records the pages
# show, the login, and no reboot. Once the flash takes writes again the store
# saves what it holds (the old account), and the same settings are saved and
# applied at once. The board starts from a parameter file whose video PID is
# 8191, and channel 1 comes up on its factory PID.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORV_BOARD_NAME=savefail-e2e
. "$here/onboard.sh"

param="$R/mnt/mtd/workparam_base.xml"
custom="$R/mnt/mtd/custom1.xml"
logo="$R/mnt/mtd/osd/logo/ch0.bmp"
banner="$R/mnt/mtd/osd/msg/0/msg.bmp"
eth="$R/state/eth0"
full=2048 # bytes: under the parameter file, over the other files written

program() { cat "$R/run/program.pid" 2>/dev/null; }
# post ROUTE BODY: the answer's body
post() {
  "${enter[@]}" curl -s --max-time 10 -u mirp:mirp --data-binary "$2" "http://127.0.0.1/cgiform/$1"
}
get() { "${enter[@]}" curl -s --max-time 10 -u mirp:mirp "http://127.0.0.1/cgiform/$1"; }
# upload_logo FILE: the answer of a logo upload for channel 1
upload_logo() {
  "${enter[@]}" curl -s --max-time 10 -u mirp:mirp -F "file=@$1;type=application/octet-stream" \
    "http://127.0.0.1/cgiform/UploadLogo?fval=%3CLOGO%20ID%3D%22$devid%22%20CH%3D%221%22%20ENABLE%3D%221%22%2F%3E"
}
# bmp FILE SIDE GREY: a 24-bit bottom-up BMP of SIDE x SIDE pixels
bmp() {
  python3 - "$@" <<'PY'
import struct, sys
path, side, grey = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
row = bytes([grey]) * (side * 3) + b"\0" * ((4 - side * 3 % 4) % 4)
pixels = row * side
head = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
open(path, "wb").write(head + info + pixels)
PY
}
# capture PORT SECONDS FILE, in the background; its process is a helper
capture() {
  "${enter[@]}" python3 "$here/tscheck.py" capture 239.0.0.100 "$1" "$2" "$3" &
  helpers+=($!)
}
# streamed FILE SECONDS: the capture of SECONDS holds the channel all along
# (no gap of 1.5 s, from its start to its end) and no PID started again
streamed() {
  python3 - "$1.sizes" "$2" <<'PY' || return 1
import sys
times = [float(line.split()[1]) for line in open(sys.argv[1])]
seconds = float(sys.argv[2])
gaps = [b - a for a, b in zip(times, times[1:])]
if not times or times[-1] - times[0] < seconds - 2.5 or max(gaps, default=0) > 1.5:
    sys.exit("%s: %d datagrams over %.1f s of %.0f, longest gap %.2f s"
             % (sys.argv[1], len(times), times[-1] - times[0] if times else 0, seconds, max(gaps, default=0)))
PY
  python3 "$here/tscheck.py" steady "$1" >/dev/null || { python3 "$here/tscheck.py" steady "$1"; return 1; }
}
same() { cmp -s "$1" "$2"; }

# --- a parameter file of an older firmware: channel 1's video on PID 8191
"$src/tools/simboard" init "$R" >/dev/null
devid="$(cat "$R/sim/deviceid")"
printf '<MESSAGE>\r\n<PROGRAM>\r\n<CH ID="0" VIDEO="8191"/>\r\n</PROGRAM>\r\n</MESSAGE>\r\n' > "$param"
board_start
wait_for 300 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"
in_log "ch0 VIDEO 8191 can't be carried, factory PID 33 loaded" || fail "no log line for the stored PID 8191"
wait_for 300 in_log "Start Muxer [0]" || fail "channel 1 did not start"
wait_for 300 in_log "Start Muxer [1]" || fail "channel 2 did not start"
grep -q 'VIDEOPID="33"' <<<"$(get GetProgramInfo)" || fail "GetProgramInfo: $(get GetProgramInfo)"
capture 10001 3 "$R/pid.ts"
wait "${helpers[-1]}" || fail "no capture of channel 1"
# (read whole: grep -q would leave at the first match and break the checker's pipe)
pids="$(python3 "$here/tscheck.py" cc "$R/pid.ts")" || fail "channel 1's capture: $pids"
grep -q '^pid 0x0021 ' <<<"$pids" || fail "channel 1 has no video on PID 33: $pids"

# --- what a failed save must leave: a logo and a rendered banner
bmp "$R/old.bmp" 16 64
bmp "$R/new.bmp" 8 200
[ "$(upload_logo "$R/old.bmp")" = 0 ] || fail "the first logo was not taken"
# The renderer draws the (empty) banner once the encoder has made its
# channel, then this one, and writes each banner's size after its picture.
info="$R/mnt/mtd/osd/msg/0/info"
wait_for 300 test -s "$info" || fail "the banner of the start was not rendered"
empty="$(cat "$info")"
r="$(post SetOSD "<OSD ID=\"$devid\" CH=\"1\"><MSG ENABLE=\"1\" INFO=\"Before\"/></OSD>")"
[ "$r" = success ] || fail "the first banner: $r"
rendered() { [ -s "$info" ] && [ "$(cat "$info")" != "$empty" ]; }
wait_for 300 rendered || fail "the banner was not rendered"
grep -q 'INFO="Before"' "$param" || fail "the banner's record was not saved before its answer"
wait_for 300 grep -q 'addr=192.168.1.10 ' "$eth" || fail "interface: $(cat "$eth")"
for f in "$param" "$custom" "$logo" "$banner" "$eth"; do cp "$f" "$R/before.$(basename "$f")"; done
pages() { get GetNetInfo; get GetProgramInfo; post GetOSD "<OSD CH=\"1\"/>"; }
pages > "$R/before.pages"
first="$(program)"

# --- the flash is full: every setting answers its failure
window=10
capture 10001 "$window" "$R/ch1.ts"
capture 10002 "$window" "$R/ch2.ts"
wait_for 300 test -s "$R/ch1.ts" || fail "channel 1 is not received"
wait_for 300 test -s "$R/ch2.ts" || fail "channel 2 is not received"
prlimit --pid "$first" --fsize="$full:"
answered=""
expect() { [ "$2" = "$3" ] || answered+="$1 answered '$2'; "; }
expect SetNetInfo "$(post SetNetInfo "<NET ID=\"$devid\"><ETH DHCP=\"1\" IP=\"192.168.1.77\"/></NET>")" faild
expect SetProgramInfo "$(post SetProgramInfo "<CHANNELS ID=\"$devid\"><CHANNEL CH=\"1\" PORT=\"10011\"/></CHANNELS>")" faild
expect SetOSD "$(post SetOSD "<OSD ID=\"$devid\" CH=\"1\"><MSG INFO=\"Failed\"/><LOGO X=\"300\"/></OSD>")" faild
expect UploadLogo "$(upload_logo "$R/new.bmp")" faild
expect formSetVencAdvancedParam "$(post formSetVencAdvancedParam "<VENC DEVID=\"$devid\"><RC CH=\"2\" VBPS=\"1024\"/></VENC>")" \
  "<VENC DEVID=\"$devid\" CODE=\"-5\"><RC CH=\"2\" VBPS=\"1024\"/></VENC>"
expect SetBasicInfo "$(post SetBasicInfo "<BASIC ID=\"$devid\" CUST=\"K7716204\"/>")" faild
expect SetDefault "$(post SetDefault "<FACTORY ID=\"$devid\"/>")" faild
account="<ACCOUNT ID=\"$devid\"><OLD USERNAME=\"mirp\" PASSWORD=\"mirp\"/><NEW USERNAME=\"keeper\" PASSWORD=\"n3w\"/></ACCOUNT>"
expect SetAccount "$(post SetAccount "$account")" faild
for h in "${helpers[@]}"; do wait "$h" || fail "a capture failed"; done
helpers=()
[ -z "$answered" ] || fail "$answered"

# the unit as it was, a network turn and a muxer restart delay later
changed=""
for f in "$param" "$custom" "$logo" "$banner" "$eth"; do
  same "$R/before.$(basename "$f")" "$f" || changed+="$(basename "$f") "
done
[ -z "$changed" ] || fail "changed on a failed save: $changed"
pages > "$R/after.pages"
same "$R/before.pages" "$R/after.pages" || fail "the pages changed: $(diff "$R/before.pages" "$R/after.pages")"
[ "$(program)" = "$first" ] || fail "the unit rebooted"
streamed "$R/ch1.ts" "$window" || fail "channel 1 did not stream on as it was"
streamed "$R/ch2.ts" "$window" || fail "channel 2 did not stream on as it was"
[ "$("${enter[@]}" curl -s -o /dev/null -w '%{http_code}' -u keeper:n3w http://127.0.0.1/cgiform/GetAccount)" = 401 ] \
  || fail "the account not saved was taken"

# --- the flash takes writes again: the store saves what it holds
prlimit --pid "$first" --fsize=unlimited:
rewritten() { ! same "$R/before.workparam_base.xml" "$param"; }
wait_for 600 rewritten || fail "the store did not save again"
for text in 'USER="keeper"' 'IP="192.168.1.77"' 'PORT="10011"' 'INFO="Failed"' 'VBPS="1024"' 'NAME="NX-47"'; do
  ! grep -qF "$text" "$param" || fail "the store saved $text, answered failed"
done
grep -qF 'USER="mirp"' "$param" || fail "the account of before is not in the file"
same "$R/before.custom1.xml" "$custom" || fail "the customer list changed"

# --- and each setting is saved and applied at once
r="$(post SetNetInfo "<NET ID=\"$devid\"><ETH DHCP=\"1\" IP=\"192.168.1.88\"/></NET>")"
[ "$r" = success ] || fail "SetNetInfo answered '$r' with the flash writable"
grep -qF 'IP="192.168.1.88"' "$param" || fail "SetNetInfo answered success before its save"
wait_for 300 grep -q 'addr=192.168.1.88 ' "$eth" || fail "the address did not reach the interface: $(cat "$eth")"
capture 10011 60 "$R/moved.ts"
r="$(post SetProgramInfo "<CHANNELS ID=\"$devid\"><CHANNEL CH=\"1\" PORT=\"10011\"/></CHANNELS>")"
[ "$r" = success ] || fail "SetProgramInfo answered '$r' with the flash writable"
wait_for 300 test -s "$R/moved.ts" || fail "channel 1 did not move to its new port"
kill -TERM "${helpers[-1]}"
[ "$(upload_logo "$R/new.bmp")" = 0 ] || fail "the new logo was not taken"
! same "$R/before.ch0.bmp" "$logo" || fail "the logo was not replaced"
grep -q '<LOGO ENABLE="1" X="100" Y="100" W="8" H="8"' <<<"$(post GetOSD "<OSD CH=\"1\"/>")" \
  || fail "the logo's record: $(post GetOSD "<OSD CH=\"1\"/>")"
r="$(post SetDefault "<FACTORY ID=\"$devid\"/>")"
[ "$r" = success ] || fail "SetDefault answered '$r' with the flash writable"
[ ! -e "$logo" ] && [ ! -e "$banner" ] || fail "the logos and banners stayed after the reset"
rebooted() { local now; now="$(program)"; [ -n "$now" ] && [ "$now" != "$first" ]; }
wait_for 300 rebooted || fail "the unit did not reboot after the reset"
board_stop || true
echo "failed saves: the unit stayed as it was, both channels streamed on; saved once the flash took writes: ok"
