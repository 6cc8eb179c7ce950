#!/usr/bin/env bash
# The web server of the whole program on a fresh board, driven with curl from
# inside the program's network namespace: the login challenge, the redirect,
# the pages and their types, the path, method, cookie and origin refusals,
# and the factory account on a board whose stored account has no user name.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
sim="$src/tools/simboard"
ORV_BOARD_NAME=webs-e2e
. "$src/tests/e2e/onboard.sh"

start() {
  board_start
  wait_for 250 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"
}
stop() {
  local status=0
  board_stop || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status"
}

# http PATH [curl options...]: prints the status line, the headers and the body
http() {
  local path="$1"; shift
  "${enter[@]}" curl -s -i --path-as-is --max-time 5 "$@" "http://127.0.0.1$path" | tr -d '\r'
}
status_of() { head -n 1 <<<"$1" | cut -d' ' -f2-; }
header_of() { sed -n '2,/^$/p' <<<"$1" | grep -i "^$2:" | head -n 1 | cut -d' ' -f2-; }
body_of() { sed '1,/^$/d' <<<"$1"; }

"$sim" init "$R" >/dev/null
devid="$(cat "$R/sim/deviceid")"
# the pages come with the firmware; a few small ones stand in for them here
html="$R/tmp/html"
long="$(head -c 600 /dev/zero | tr '\0' 'x')"
printf '<html>%s<%%GetDEVID();%%>\r\nid=<%%GetDEVID();%%>;<%%GetDEVID();%%>\r\n</html>\r\n' "${long:0:496}" > "$html/index.asp"
printf 'body { color: red; }\n' > "$html/style.CSS"
printf '\x89PNG\r\n\x1a\n' > "$html/logo.png"
printf 'plain' > "$html/readme"
mkdir -p "$html/sub.d"
printf 'inner' > "$html/sub.d/page"
ln -s /etc/hostname "$html/outside.txt"
ln -s style.CSS "$html/inside.css"
expected_page="$(printf '<html>%s%s\r\nid=%s;%s\r\n</html>\r\n' "${long:0:496}" "$devid" "$devid" "$devid" | tr -d '\r')"

start
auth=(-u mirp:mirp)
b64="$(printf 'mirp:mirp' | base64)"

# --- the login challenge, exactly as the browsers get it
r="$(http /index.asp)"
[ "$(status_of "$r")" = "401 Unauthorized" ] || fail "no credentials: $(status_of "$r")"
[ "$(sed -n '2,5p' <<<"$r" | tr '\n' '|')" = \
  'WWW-Authenticate: Basic realm="Velna"|Pragma: no-cache|Cache-Control: no-cache|Content-Type: text/html|' ] \
  || fail "challenge headers: $r"
grep -qx 'Content-Type: text/html; charset=UTF-8' <<<"$r" || fail "second content type: $r"
[ "$(body_of "$r")" = Unauthorized ] || fail "challenge body"

# every Authorization value but the exact one is refused
while IFS='|' read -r name value; do
  r="$(http /index.asp -H "Authorization: $value")"
  [ "$(status_of "$r")" = "401 Unauthorized" ] || fail "$name accepted: $(status_of "$r")"
done <<EOT
lower-case scheme|basic $b64
upper-case scheme|BASIC $b64
two spaces|Basic  $b64
wrong password|Basic $(printf 'mirp:mirq' | base64)
wrong user|Basic $(printf 'Mirp:mirp' | base64)
no colon|Basic $(printf 'mirpmirp' | base64)
password with a NUL|Basic $(printf 'mirp:mirp\0x' | base64)
not Base64|Basic mirp:mirp
EOT
for path in /cgiform/GetBasicInfo /cgiform/SetReboot /missing; do
  r="$(http "$path")"
  [ "$(status_of "$r")" = "401 Unauthorized" ] || fail "$path without credentials: $(status_of "$r")"
done
! grep -q "$b64" "$log" || fail "an Authorization value reached the log"

# --- the start page
r="$(http / "${auth[@]}")"
[ "$(status_of "$r")" = "302 Moved" ] || fail "/: $(status_of "$r")"
[ "$(header_of "$r" Location)" = "http://127.0.0.1/index.asp" ] || fail "/ location: $r"
r="$(http / "${auth[@]}" -H 'Host:' -0)"
[ "$(header_of "$r" Location)" = "/index.asp" ] || fail "location without a Host: $r"

r="$(http /index.asp "${auth[@]}")"
[ "$(status_of "$r")" = "200 OK" ] || fail "index.asp: $(status_of "$r")"
[ "$(header_of "$r" Content-Type)" = text/html ] || fail "index.asp type"
body="$(body_of "$r")"
[ "$body" = "$expected_page" ] || fail "index.asp markers: $body"
raw="$("${enter[@]}" curl -s --max-time 5 "${auth[@]}" -D "$R/headers" -o "$R/page" http://127.0.0.1/index.asp; \
  tr -d '\r' < "$R/headers" | grep -i '^Content-length:' | cut -d' ' -f2)"
[ "$raw" = "$(stat -c %s "$R/page")" ] || fail "index.asp length $raw for $(stat -c %s "$R/page") bytes"

# --- types and links
while IFS='|' read -r path type; do
  r="$(http "$path" "${auth[@]}")"
  [ "$(status_of "$r")" = "200 OK" ] || fail "$path: $(status_of "$r")"
  [ "$(header_of "$r" Content-Type)" = "$type" ] || fail "$path type: $(header_of "$r" Content-Type)"
done <<EOT
/style.CSS|text/css
/logo.png|image/png
/readme|application/octet-stream
/sub.d/page|application/octet-stream
/inside.css|text/css
EOT
cmp -s <("${enter[@]}" curl -s "${auth[@]}" http://127.0.0.1/logo.png) "$html/logo.png" || fail "png bytes"

# --- paths that are refused
while IFS='|' read -r path expected; do
  r="$(http "$path" "${auth[@]}")"
  [ "$(status_of "$r")" = "$expected" ] || fail "$path: $(status_of "$r"), expected $expected"
done <<EOT
/sub.d/../index.asp|404 Not Found
/%2e%2e/%2E%2E/etc/hostname|404 Not Found
/a..b|404 Not Found
/index.asp%00.png|404 Not Found
/missing.html|400 URL is invalid
/outside.txt|404 Not Found
/sub.d|404 Not Found
/$(head -c 245 /dev/zero | tr '\0' 'a')|400 URL is invalid
EOT

# --- methods
for method in DELETE PUT PATCH OPTIONS; do
  r="$(http /index.asp "${auth[@]}" -X "$method")"
  [ "$(status_of "$r")" = "405 FAILD" ] || fail "$method: $(status_of "$r")"
  [ "$(body_of "$r")" = "Invalid method" ] || fail "$method body"
done
r="$(http /other "${auth[@]}" -d x)"
[ "$(status_of "$r")" = "400 URL is invalid" ] || fail "POST /other: $(status_of "$r")"
r="$(http /cgiform/SetExportParam "${auth[@]}" -d '<EXPORT ID="x"/>')"
[ "$(status_of "$r")" = "400 URL is invalid" ] || fail "route without its handler: $(status_of "$r")"
r="$(http /other "${auth[@]}" --data-binary @<(head -c 200000 /dev/zero))"
[ "$(status_of "$r")" = "413 Request Entity Too Large" ] || fail "large body: $(status_of "$r")"

# --- the cookie
while IFS='|' read -r cookie expected; do
  r="$(http /readme "${auth[@]}" -H "Cookie: $cookie")"
  [ "$(status_of "$r")" = "$expected" ] || fail "cookie '$cookie': $(status_of "$r")"
done <<EOT
lang=en|200 OK
ID=$devid|200 OK
lang=en; ID=$devid|200 OK
ID=K7718204FFFFFFFF|400 URL is invalid
EOT

# --- the origin: another site's page is refused once the login passed
while IFS='|' read -r origin expected; do
  r="$(http /readme "${auth[@]}" -H "Origin: $origin")"
  [ "$(status_of "$r")" = "$expected" ] || fail "origin '$origin': $(status_of "$r")"
done <<EOT
http://127.0.0.1|200 OK
http://127.0.0.1:80|200 OK
http://evil.example|403 Forbidden
http://127.0.0.1:8080|403 Forbidden
https://127.0.0.1|403 Forbidden
null|403 Forbidden
EOT
r="$(http /cgiform/SetReboot -H "Origin: http://evil.example" -d '<REBOOT/>')"
[ "$(status_of "$r")" = "401 Unauthorized" ] || fail "cross-site route without the login: $(status_of "$r")"
r="$(http /cgiform/SetReboot "${auth[@]}" -H "Origin: http://evil.example" -d '<REBOOT/>')"
[ "$(status_of "$r")" = "403 Forbidden" ] || fail "cross-site route: $(status_of "$r")"
r="$(http /index.asp -X DELETE "${auth[@]}" -H "Origin: null")"
[ "$(status_of "$r")" = "403 Forbidden" ] || fail "cross-site DELETE: $(status_of "$r")"
stop

# --- no stored user name: the factory account is stored (as its hash) and accepted
board_wipe; "$sim" init "$R" >/dev/null
printf 'ok' > "$R/tmp/html/readme"
printf '<MESSAGE>\r\n<WEB USER="" PASSWD=""/>\r\n</MESSAGE>\r\n' > "$R/mnt/mtd/workparam_base.xml"
start
r="$(http /readme -u mirp:mirp)"
[ "$(status_of "$r")" = "200 OK" ] || fail "factory account: $(status_of "$r")"
r="$(http /readme -u :)"
[ "$(status_of "$r")" = "401 Unauthorized" ] || fail "empty account accepted"
stop
grep -q 'PASSWD="mirp"' "$R/mnt/mtd/workparam_base.xml" && fail "factory password stored in the clear"
echo "web server: login, pages, refusals and factory account behave"
