#!/usr/bin/env bash
# The overlays of channel 1 in the stream as a receiver sees it: a logo
# uploaded and the banner and the logo switched on through the web routes
# (with curl), then frames grabbed from the channel's multicast with ffmpeg:
# the logo at its place, the banner strip in its colours, and the banner
# moving between two grabs a second apart. GetOSD answers what was set,
# DownloadLogo copies the logo where the pages are served, and the upload
# stores a 32-bit picture as 24 bits of even size and refuses an 8-bit one.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
ORV_BOARD_NAME=osd-e2e
. "$src/tests/e2e/onboard.sh"

board_run
devid="$(cat "$R/sim/deviceid")"
ffmpeg -v error -f lavfi -i "color=c=red:s=76x68" -frames:v 1 -pix_fmt bgr24 "$R/red.bmp"
wait_for 250 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"

post() { "${enter[@]}" curl -s --max-time 5 -u mirp:mirp --data-binary "$2" "http://127.0.0.1/cgiform/$1"; }
# upload FILE LOGO-ATTRIBUTES: the page's logo upload, the document in the query.
upload() {
  local q
  q="$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "<LOGO ID=\"$devid\" CH=\"1\" $2/>")"
  "${enter[@]}" curl -s --max-time 10 -u mirp:mirp -F "file=@$1;filename=logo.bmp" \
    "http://127.0.0.1/cgiform/UploadLogo?fval=$q"
}
logo="$R/mnt/mtd/osd/logo/ch0.bmp"

# A red 76x68 logo for channel 1: its pixels stored as they came under the
# device's own header, the upload removed.
r="$(upload "$R/red.bmp" 'X="100" Y="100"')"
[ "$r" = 0 ] || fail "UploadLogo answered '$r'"
cmp -s <(tail -c +55 "$R/red.bmp") <(tail -c +55 "$logo") || fail "the stored logo's pixels differ from the upload's"
[ "$(od -A n -t u4 -j 10 -N 4 "$logo" | tr -d ' ')" = 54 ] || fail "the stored logo's pixels do not follow its header"
[ -z "$(ls -A "$R/var")" ] || fail "the upload stayed in /var: $(ls "$R/var")"

# Banner: blue strip (BGCOLOR 0x0000FF) with yellow text at Y 600, 40 points;
# logo at (100, 100). Both nearly opaque (FGALPHA 127).
doc="<OSD ID=\"$devid\" CH=\"1\"><MSG ENABLE=\"1\" INFO=\"OVERLAY BANNER TEST WWWW\" Y=\"600\" H=\"40\""
doc+=" BGCOLOR=\"255\" FGCOLOR=\"16776960\" FGALPHA=\"127\" REFRESH=\"10\" DISPTIME=\"1440\" DISPINTERVAL=\"0\"/>"
doc+="<LOGO ENABLE=\"1\" X=\"100\" Y=\"100\" W=\"76\" H=\"68\" FGALPHA=\"127\" DISPTIME=\"1440\" DISPINTERVAL=\"0\"/></OSD>"
r="$(post SetOSD "$doc")"
[ "$r" = success ] || fail "SetOSD answered '$r'"
r="$(post SetOSD "<OSD ID=\"wrong\" CH=\"1\"><MSG ENABLE=\"0\"/></OSD>")"
[ "$r" = faild ] || fail "SetOSD with a wrong ID answered '$r'"

r="$(post GetOSD "<OSD CH=\"1\"/>" | tr -d '\r')"
grep -q "^<OSD ID=\"$devid\" CH=\"1\" RESOLUTION=\"3\">" <<<"$r" || fail "GetOSD: $r"
grep -q '<MSG ENABLE="1" X="0" Y="600" H="40" BGCOLOR="255" .*INFO="OVERLAY BANNER TEST' <<<"$r" || fail "GetOSD banner: $r"
grep -q '<LOGO ENABLE="1" X="100" Y="100" W="76" H="68" ' <<<"$r" || fail "GetOSD logo: $r"

r="$(post DownloadLogo "<LOGO ID=\"$devid\" CH=\"1\"/>")"
[ "$r" = logo.bmp ] || fail "DownloadLogo answered '$r'"
cmp -s "$R/mnt/mtd/osd/logo/ch0.bmp" "$R/tmp/html/logo.bmp" || fail "the download copy differs from the logo"
r="$("${enter[@]}" curl -s --max-time 5 -u mirp:mirp -o /dev/null -w '%{http_code}' http://127.0.0.1/logo.bmp)"
[ "$r" = 200 ] || fail "the page cannot fetch logo.bmp: $r"

# The renderer draws the banner after its two-pass check and resumes the overlay.
wait_for 250 in_log "rgn[0]switch to start__" || fail "the banner was not started"

# grab FILE: one decoded 1280x720 picture of channel 1 as RGB bytes.
grab() {
  timeout 15 "${enter[@]}" ffmpeg -v quiet -i "udp://239.0.0.100:10001?timeout=5000000" -frames:v 1 \
    -f rawvideo -pix_fmt rgb24 -y "$1" </dev/null || true
  [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -eq $((1280 * 720 * 3)) ]
}
# The banner scrolls: a second picture a second or more after the first shows
# it moved. On a busy machine the overlay thread may get its turn late, so
# the second picture is taken again, a second later each time, up to ten times.
overlays_shown() {
  python3 - "$R/a.rgb" "$R/b.rgb" <<'PY'
import sys
W, H = 1280, 720
a, b = (open(p, "rb").read() for p in sys.argv[1:3])
def px(f, x, y):
    i = (y * W + x) * 3
    return f[i], f[i + 1], f[i + 2]
def red(p): return p[0] > 170 and p[1] < 90 and p[2] < 90
def blue(p): return p[2] > 170 and p[0] < 90 and p[1] < 90
def yellow(p): return p[0] > 170 and p[1] > 170 and p[2] < 110
ok = True
for f, name in ((a, "first"), (b, "second")):
    inside = [px(f, x, y) for y in range(110, 160, 5) for x in range(110, 170, 5)]
    if sum(map(red, inside)) < len(inside) * 0.9:
        print(name, "grab: logo not red at (100,100)+:", inside[:4]); ok = False
    strip = [px(f, x, y) for y in range(604, 634, 2) for x in range(0, W, 4)]
    blues, yellows = sum(map(blue, strip)), sum(map(yellow, strip))
    if blues < len(strip) * 0.5:
        print(name, "grab: banner strip not blue:", blues, "of", len(strip)); ok = False
    print(name, "grab: banner strip", blues, "blue", yellows, "yellow of", len(strip))
text = max(sum(map(yellow, [px(f, x, y) for y in range(604, 634, 2) for x in range(0, W, 4)])) for f in (a, b))
if text < 30:
    print("no banner text seen in either grab"); ok = False
moved = sum(1 for y in range(600, 640) for x in range(W)
            if max(abs(c1 - c2) for c1, c2 in zip(px(a, x, y), px(b, x, y))) > 60)
print("banner pixels changed between the grabs:", moved)
if moved < 300:
    print("the banner did not move between the grabs"); ok = False
sys.exit(0 if ok else 1)
PY
}
sleep 2
grab "$R/a.rgb" || fail "no picture from channel 1"
shown=0
for _ in $(seq 1 10); do
  sleep 1
  grab "$R/b.rgb" || fail "no second picture from channel 1"
  if overlays_shown; then shown=1; break; fi
done
[ "$shown" = 1 ] || fail "the overlays are not in the picture"

# A 32-bit 101x51 picture is stored as 24 bits, 100x50; an 8-bit one is
# refused and the logo kept.
ffmpeg -v error -f lavfi -i "color=c=blue:s=101x51" -frames:v 1 -pix_fmt bgra "$R/deep.bmp"
ffmpeg -v error -f lavfi -i "color=c=green:s=64x64" -frames:v 1 -pix_fmt pal8 "$R/palette.bmp"
r="$(upload "$R/deep.bmp" 'ENABLE="1"')"
[ "$r" = 0 ] || fail "UploadLogo of a 32-bit picture answered '$r'"
head="$(od -A n -t u4 -j 18 -N 8 "$logo" | tr -s ' ') $(od -A n -t u2 -j 28 -N 2 "$logo" | tr -d ' ')"
[ "$head" = " 100 50 24" ] || fail "the 32-bit upload was stored as width, height, bits:$head"
cp "$logo" "$R/kept.bmp"
r="$(upload "$R/palette.bmp" 'ENABLE="1"')"
[ "$r" = faild ] || fail "UploadLogo of an 8-bit picture answered '$r'"
cmp -s "$R/kept.bmp" "$logo" || fail "the refused upload changed the logo"
r="$(post GetOSD "<OSD CH=\"1\"/>" | tr -d '\r')"
grep -q '<LOGO ENABLE="1" X="100" Y="100" W="100" H="50" ' <<<"$r" || fail "the logo record after the uploads: $r"

# A PNG is stored as it came, with its size in the logo record.
ffmpeg -v error -f lavfi -i "color=c=yellow:s=64x48" -frames:v 1 -pix_fmt rgb24 "$R/small.png"
r="$(upload "$R/small.png" 'ENABLE="1" X="0" Y="0"')"
[ "$r" = 0 ] || fail "UploadLogo of a PNG answered '$r'"
cmp -s "$R/small.png" "$logo" || fail "the PNG was not stored as uploaded"
r="$(post GetOSD "<OSD CH=\"1\"/>" | tr -d '\r')"
grep -q '<LOGO ENABLE="1" X="0" Y="0" W="64" H="48" ' <<<"$r" || fail "the logo record after the PNG: $r"

# A 1024x1024 PNG whose image data goes on for 2 GB past its rows, in 2 MB
# of file: the upload is answered at once (the main loop, which feeds the
# watchdog, is not held up), and as 2 MB never fit the 1 MiB flash the
# picture is refused, the logo kept, and the page's status messages say so.
python3 - "$R/long.png" <<'PY'
import struct, sys, zlib
w = h = 1024
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
z = zlib.compressobj(9)
rows = z.compress(b"".join(b"\0" + b"\x20\xa0\x20" * w for _ in range(h))) + z.flush(zlib.Z_FULL_FLUSH)
# after a full flush each megabyte of zeros compresses to the same bytes
mb = z.compress(b"\0" * (1 << 20)) + z.flush(zlib.Z_FULL_FLUSH)
data = rows + mb * 2048 + z.flush()
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
for i in range(0, len(data), 1 << 16):
    png += chunk(b"IDAT", data[i:i + (1 << 16)])
open(sys.argv[1], "wb").write(png + chunk(b"IEND", b""))
PY
q="$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' \
  "<LOGO ID=\"$devid\" CH=\"1\" ENABLE=\"1\" X=\"8\" Y=\"8\"/>")"
r="$("${enter[@]}" curl -s --max-time 30 -u mirp:mirp -F "file=@$R/long.png;filename=logo.bmp" \
  -w ' %{time_total}' "http://127.0.0.1/cgiform/UploadLogo?fval=$q" || true)"
[ "${r% *}" = faild ] || fail "UploadLogo of the long PNG answered '$r'"
echo "UploadLogo of the long PNG answered in ${r#* } s"
python3 -c 'import sys; sys.exit(float(sys.argv[1]) > 2.0)' "${r#* }" || fail "UploadLogo of the long PNG took ${r#* } s"
cmp -s "$R/small.png" "$logo" || fail "the logo changed on a refused upload"
r="$(post GetOSD "<OSD CH=\"1\"/>" | tr -d '\r')"
grep -q '<LOGO ENABLE="1" X="0" Y="0" W="64" H="48" ' <<<"$r" || fail "the logo record after the refused PNG: $r"
said=""
for _ in 1 2 3 4 5 6; do
  said+="$("${enter[@]}" curl -s --max-time 5 -u mirp:mirp http://127.0.0.1/cgiform/GetBasicInfo | tr -d '\r\n')"
done
grep -q 'MSG="Channel0 logo not stored: the flash is full.' <<<"$said" || fail "the refused logo is not in the status messages"

status=0
board_stop || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q "Exit OSD \[0\] thread !" "$log" || fail "the OSD thread did not end"
echo "logo, banner colours and movement in the stream, OSD routes: ok"
