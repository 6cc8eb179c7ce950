#!/usr/bin/env bash
# The /cgiform/ routes of the whole program on a fresh board, driven with curl
# from inside the program's namespace: a table of requests with their answers
# compared whole, then what the settings do to the box: a new port moves only
# that channel's stream, a new bit rate changes that channel's rate, a static
# address reaches the interface, the reboot lets the watchdog reset the board
# (the program starts again), a new account is the only one accepted (also
# after the reset and a restart), and a factory reset brings the parameter
# file back to its defaults and the factory account after its reset.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
sim="$src/tools/simboard"
. "$src/tests/e2e/flashns.sh"
R="$(mktemp -d /tmp/orv-webroutes-e2e-XXXXXX)"
pid=""
cleanup() { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; flash_release "$R"; rm -rf "$R"; }
trap cleanup EXIT
flash_mount "$R"
log="$R/mnt/mtd/log/sdk.log"
param="$R/mnt/mtd/workparam_base.xml"
fail() { echo "FAIL: $*"; echo "--- log:"; tail -n 40 "$log" 2>/dev/null || true; exit 1; }
# wait_for N CMD...: until CMD succeeds, for N tenths of a second of a machine
# at full speed, and ten times that (N seconds) for a busy one.
wait_for() { local end=$(( $(date +%s) + $1 )); shift; until "$@"; do [ "$(date +%s)" -lt "$end" ] || return 1; sleep 0.1; done; }
in_log() { grep -qF -- "$1" "$log" 2>/dev/null; }

start() {
  : > "$log" 2>/dev/null || true
  "$sim" run "$R" -- "$app" > "$R/app.out" 2>&1 &
  pid=$!
  wait_for 50 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"
}
stop() {
  kill -TERM "$pid"; local status=0; wait "$pid" || status=$?; pid=""
  [ "$status" -eq 0 ] || fail "exit status $status"
}

enter=(nsenter -n -t)
[ "$(id -u)" -eq 0 ] || enter=(nsenter -U --preserve-credentials -n -t)
auth=(-u mirp:mirp)
# call METHOD ROUTE [BODY]: the status line, then the body (CR LF kept as \r)
call() {
  local method="$1" route="$2"; shift 2
  local data=()
  [ $# -gt 0 ] && data=(--data-binary "$1")
  "${enter[@]}" "$pid" curl -s -i --max-time 5 "${auth[@]}" -X "$method" "${data[@]}" \
    "http://127.0.0.1/cgiform/$route" | sed -n '1p;/^\r$/,$p' | sed '2d' | sed 's/\r$/\\r/'
}
# The board's reset after a reboot request: a new program (not the one
# named) whose web server answers.
program() { cat "$R/run/program.pid" 2>/dev/null; }
reset_done() {
  local now; now="$(program)"
  [ -n "$now" ] && [ "$now" != "$1" ] && "${enter[@]}" "$pid" curl -s -o /dev/null --max-time 2 http://127.0.0.1/
}
# Strips the trailing "\r" of the status line.
first() { head -n 1 <<<"$1" | sed 's/\\r$//'; }
rest() { sed '1d' <<<"$1"; }

"$sim" init "$R" >/dev/null
devid="$(cat "$R/sim/deviceid")"
start
# The program writes the file whole under another name and renames it: once
# it is there, it holds the factory settings whole.
wait_for 50 test -f "$param" || fail "no parameter file"
stored() { sed -e 's/PASSWD="[^"]*"/PASSWD=""/' -e 's/RUNTIME="[0-9]*"/RUNTIME=""/' "$param"; }
factory_param="$(stored)"

# --- one answer per request, compared whole; @ names the unit's identity
table="$R/table"
cat > "$table" <<'EOT'
GET|GetAccount||<ACCOUNT ID="@" PASSWORD="" USERNAME="mirp"/>\r
GET|GetAdminPassword||<AUTH PASSWORD="" ID="@"/>\r
GET|GetNetInfo||<NET ID="@">\r|<ETH DHCP="1" IP="192.168.1.10" MASK="255.255.255.0" GATEWAY="192.168.1.1" FIRSTDNS="8.8.8.8" SECONDDNS="192.168.1.1" MAC=""/>\r|</NET>\r
GET|GetProgramInfo||<CHANNELS ID="@">\r|<CHANNEL CH="1" SERVICENAME="Velna-1" SERVICEID="1" PMTPID="32" VIDEOPID="33" AUDIOPID="34" PROTOCOL="0" IP="239.0.0.100" PORT="10001">\r|<SRT MODE="0" IP="192.168.1.167" PORT="9001" DELAY="200"/>\r|</CHANNEL>\r|<CHANNEL CH="2" SERVICENAME="Velna-2" SERVICEID="11" PMTPID="42" VIDEOPID="43" AUDIOPID="44" PROTOCOL="0" IP="239.0.0.100" PORT="10002">\r|<SRT MODE="0" IP="192.168.1.167" PORT="9002" DELAY="200"/>\r|</CHANNEL>\r|</CHANNELS>\r
POST|formGetVencAdvancedParam|<VENC DEVID="@"/>|<VENC DEVID="@" CODE="0">\r|<RC CH="1" ENC_TYPE="0" FPS="60" VBPS="4096" GOP="15" RC_MODE="0" MIN_IPROP="1" MAX_IPROP="20" MAX_QP="44" MIN_QP="5" MAX_IQP="44" MIN_IQP="5" Q_LEVEL="1"/>\r|<RC CH="2" ENC_TYPE="0" FPS="60" VBPS="4096" GOP="15" RC_MODE="0" MIN_IPROP="1" MAX_IPROP="20" MAX_QP="44" MIN_QP="5" MAX_IQP="44" MIN_IQP="5" Q_LEVEL="1"/>\r|</VENC>
POST|formGetVencAdvancedParam|<VENC DEVID="x"/>|<VENC DEVID="x" CODE="-3"/>
POST|formGetVencAdvancedParam|<VENC DEVID="@"><RC>|<VENC DEVID="@" CODE="-1"><RC>
POST|formGetVencAdvancedParam|<OTHER/>|<OTHER/>
POST|formSetVencAdvancedParam|<VENC DEVID="@"><RC CH="1" VBPS="0"/></VENC>|<VENC DEVID="@" CODE="-4"><RC CH="1" VBPS="0"/></VENC>
POST|formSetVencAdvancedParam|<VENC DEVID="@"><RC CH="1" MIN_QP="50" MAX_QP="20"/></VENC>|<VENC DEVID="@" CODE="-4"><RC CH="1" MIN_QP="50" MAX_QP="20"/></VENC>
POST|SetAdvancedSetting|<MODULE ID="@" CMD="1"/>|<MODULE ID="@" CMD="1">\r|<PROTOCOL HTTPPORT="8080" RTSPPORT="8554"/>\r|</MODULE>\r
POST|SetAdvancedSetting|<MODULE ID="x" CMD="1"/>|faild
POST|SetAdvancedSetting|<MODULE ID="@" CMD="7"/>|success
POST|SetAdvancedSetting|<MODULE ID="@" CMD="2"><PROTOCOL HTTPPORT="8080" RTSPPORT="8554"/></MODULE>|success
POST|SetBasicInfo|<BASIC ID="" DEVNAME="x"/>|faild
POST|SetBasicInfo|<BASIC ID="@"|faild
POST|SetBasicInfo|<BASIC ID="@" DEVNAME="Hall &amp; &lt;1&gt;" LANGUAGE="5"/>|success
POST|SetProgramInfo|<CHANNELS ID="x"/>|The serial Numbers don't match !
POST|SetProgramInfo|<CHANNELS ID="@">|Not in XML format!
POST|SetProgramInfo|<PROGRAM ID="@"/>|The key "PROGRAM" could not be found!
POST|SetProgramInfo|<CHANNELS ID="@"><CHANNEL CH="3"/><CHANNEL CH="2" SERVICENAME="lost"/></CHANNELS>|success
POST|SetProgramInfo|<CHANNELS ID="@"><CHANNEL CH="2" PMTPID="8191" VIDEOPID="4096" AUDIOPID="43" SERVICEID="65536"/></CHANNELS>|success
POST|SetNetInfo|<NET ID="x"/>|faild
POST|SetReboot|<FACTORY ID="@"/>|faild
POST|SetDefault|<FACTORY ID="x"/>|faild
POST|SetHardwareVersion|<HARDWARE ID="@" VERSION="x"/>|faild
POST|SetAccount|<ACCOUNT ID="@"><OLD USERNAME="mirp" PASSWORD="x"/><NEW USERNAME="a" PASSWORD="b"/></ACCOUNT>|faild
POST|SetAccount|<ACCOUNT ID="@"><OLD USERNAME="mirp" PASSWORD="mirp"/><NEW PASSWORD="b"/></ACCOUNT>|faild
POST|AddCustomerInformation|<CUSTOMER CUST="T1" LOGO="Tee"/>|success
POST|AddCustomerInformation|<CUSTOMER CUST="T2"|failed
POST|RuntimeReset||success
GET|SetReboot||400 URL is invalid
GET|GetModulateParam||400 URL is invalid
EOT
n=0
while IFS='|' read -r method route body expected; do
  n=$((n + 1))
  body="${body//@/$devid}"
  expected="${expected//@/$devid}"
  if [ -n "$body" ]; then r="$(call "$method" "$route" "$body")"; else r="$(call "$method" "$route")"; fi
  if [[ "$expected" == "400 "* ]]; then
    [ "$(first "$r")" = "HTTP/1.1 $expected" ] || fail "$route #$n: $(first "$r")"
    continue
  fi
  [ "$(first "$r")" = "HTTP/1.1 200 OK" ] || fail "$route #$n: $(first "$r")"
  [ "$(rest "$r" | paste -sd '|')" = "$expected" ] || fail "$route #$n: got $(rest "$r" | paste -sd '|'), expected $expected"
done < "$table"

# what the table stored
r="$(call GET GetBasicInfo)"
grep -qF 'DEVNAME="Hall &amp; &lt;1&gt;" ' <<<"$r" || fail "device name: $r"
grep -qF 'LANGUAGE="0" CUST="VELNA"' <<<"$r" || fail "language 5 was taken: $r"
grep -qE '^<RESOLUTION CH1="3" CH2="3"/>\\r$' <<<"$r" || fail "resolution: $r"
grep -q '<CH ID="1" [^>]*SERVICENAME="Velna-2" [^>]*PROGRAM="11" PMT="42" VIDEO="43" AUDIO="44"' "$param" \
  || fail "channel 2's PIDs: $(grep '<CH ID="1"' "$param")"
grep -q '<CUSTOMER CUST="T1" LOGO="Tee"/>' "$R/mnt/mtd/custom1.xml" || fail "customer entry not added"
r="$(call GET GetCustomerList)"
grep -qF '<CUSTOMER CUST="T1" LOGO="Tee"/>\r' <<<"$r" || fail "customer list: $r"
h="$("${enter[@]}" "$pid" curl -s -D - -o /dev/null "${auth[@]}" --data-binary '<x' http://127.0.0.1/cgiform/formGetVencAdvancedParam)"
grep -qi '^X-Content-Type-Options: nosniff' <<<"$h" || fail "no nosniff: $h"

# --- values the box cannot use: answered "success" like values out of range,
# and neither stored nor applied: the parameter file stays, channel 1 keeps
# streaming without a restart, the network thread reports no bad address
starts() { grep -c "Start to creat mux-$1 thread" "$log" || true; }
settings() { sed -e 's/RUNTIME="[0-9]*"/RUNTIME=""/' "$param"; }
# the table's last save comes after its answer: the file holds its name
wait_for 50 grep -qF 'NAME="Hall &amp; &lt;1' "$param" || fail "the table's device name never reached the file"
# channel 1 streams, its start after the table's settings done (each setting
# puts a channel's start 1.2 s later: a quick table ends before it)
settled() { local n; n="$(starts 0)"; sleep 1.5; [ "$n" -ge 1 ] && [ "$(starts 0)" = "$n" ]; }
wait_for 50 settled || fail "channel 1 did not start"
before="$(settings)"; ch1="$(starts 0)"
n_refused=0
while IFS='|' read -r route body; do
  n_refused=$((n_refused + 1))
  r="$(call POST "$route" "${body//@/$devid}")"
  [ "$(rest "$r")" = success ] || fail "unusable value #$n_refused: $r"
done <<'EOT'
SetProgramInfo|<CHANNELS ID="@"><CHANNEL CH="1" IP="not-an-address" PORT="70000"/></CHANNELS>
SetProgramInfo|<CHANNELS ID="@"><CHANNEL CH="1" IP="999.1.1.1" PORT="0" VIDEOPID="9000" PROTOCOL="9"/></CHANNELS>
SetProgramInfo|<CHANNELS ID="@"><CHANNEL CH="1" VIDEOPID="8191"/></CHANNELS>
SetProgramInfo|<CHANNELS ID="@"><CHANNEL CH="1" AUDIOPID="8191"/></CHANNELS>
SetProgramInfo|<CHANNELS ID="@"><CHANNEL CH="1"><SRT IP="camera.local" PORT="65536" DELAY="-1"/></CHANNEL></CHANNELS>
SetProgramInfo|<CHANNELS ID="@"><CHANNEL CH="1"><SRT IP="239.0.0.1" DELAY="65536"/></CHANNEL></CHANNELS>
SetNetInfo|<NET ID="@"><ETH IP="999.1.1.1" MASK="255.0.255.0" GATEWAY="gw" FIRSTDNS="8.8.8" SECONDDNS="x" DHCP="2"/></NET>
EOT
[ "$(settings)" = "$before" ] || fail "unusable values stored: $(diff <(echo "$before") <(settings))"
sleep 1
[ "$(starts 0)" = "$ch1" ] || fail "channel 1 restarted for values it cannot use"
! in_log "is not an address" || fail "the network thread was given an unusable address"

# --- a new port on channel 1: only channel 1 restarts, its stream is at the new port within 3 s
# first_packet PORT LIMIT [READY]: the wall-clock time in ms of the first
# datagram of a channel within LIMIT seconds; READY is created once listening
first_packet() {
  timeout 20 "${enter[@]}" "$pid" python3 - "$1" "$2" "${3:-}" <<'PY'
import socket, struct, sys, time
port, limit, ready = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("239.0.0.100", port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("239.0.0.100"), socket.inet_aton("0.0.0.0")))
s.settimeout(limit)
if ready:
    open(ready, "w").close()
s.recv(2048)
print("%d" % (time.time() * 1000))
PY
}
# record PORT FILE [S]: S seconds (5) of a channel's datagrams as sent
record() {
  timeout $(( ${3:-5} + 10 )) "${enter[@]}" "$pid" python3 - "$1" "$2" "${3:-5}" <<'PY'
import socket, struct, sys, time
port, path, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("239.0.0.100", port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton("239.0.0.100"), socket.inet_aton("0.0.0.0")))
s.settimeout(0.5)
end, received = time.monotonic() + seconds, 0
with open(path, "wb") as out:
    while time.monotonic() < end:
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        out.write(data)
        received += len(data)
sys.exit(0 if received > 0 else 1)
PY
}
first_packet 10001 15 >/dev/null || fail "channel 1 does not stream"
first_packet 10002 15 >/dev/null || fail "channel 2 does not stream"
ch1="$(starts 0)"; ch2="$(starts 1)"
first_packet 10011 8 "$R/listening" > "$R/first" &
listener=$!
wait_for 100 test -f "$R/listening" || fail "no listener"
t0=$(( $(date +%s%N) / 1000000 ))
r="$(call POST SetProgramInfo "<CHANNELS ID=\"$devid\"><CHANNEL CH=\"1\" PORT=\"10011\"/></CHANNELS>")"
[ "$(rest "$r")" = success ] || fail "new port: $r"
wait "$listener" || fail "no stream at the new port"
ms=$(( $(cat "$R/first") - t0 ))
[ "$ms" -le 3000 ] || fail "the stream took $ms ms to reach the new port"
restarted() { [ "$(starts 0)" -gt "$ch1" ]; }
wait_for 20 restarted || fail "channel 1 did not restart"
[ "$(starts 1)" = "$ch2" ] || fail "channel 2 restarted with channel 1's port"
out="$(timeout 10 "${enter[@]}" "$pid" ffprobe -v quiet -probesize 5000000 -analyzeduration 2000000 -select_streams v \
  -show_entries stream=codec_name,width,height -of compact "udp://239.0.0.100:10011?timeout=2000000" 2>/dev/null || true)"
grep -q 'codec_name=h264|width=1280|height=720' <<<"$out" || fail "channel 1 at its new port: $out"

# --- a new bit rate on channel 2: its rate follows, channel 1 keeps the factory rate
builds() { grep -c "create venc-1$" "$log" || true; }
built="$(builds)"
r="$(call POST formSetVencAdvancedParam "<VENC DEVID=\"$devid\"><RC CH=\"2\" VBPS=\"1024\"/></VENC>")"
[ "$(rest "$r")" = "<VENC DEVID=\"$devid\" CODE=\"0\"><RC CH=\"2\" VBPS=\"1024\"/></VENC>" ] || fail "new rate: $r"
rebuilt() { [ "$(builds)" -gt "$built" ]; }
wait_for 20 rebuilt || fail "channel 2's encoder was not rebuilt"
# video of a recording past its first 12 frames, over the next 100 (4 s of
# stream), in kbit/s: bytes per encoded frame at the channels' 25 fps, so a
# machine too busy to encode every picture changes the count, not the rate
video_rate() {
  ffprobe -v error -select_streams v -show_entries packet=pts_time,size -of csv=p=0 "$1" \
    | sort -t, -k1,1g | awk -F, '$1 == "" || $2 == "" { next } { n++ } n > 12 && n <= 112 { bytes += $2; used++ }
        END { if (used < 100) print 0; else printf "%d", bytes * 8 * 25 / used / 1000 }'
}
recorded() { [ "$(video_rate "$R/ch1.ts")" -gt 0 ] && [ "$(video_rate "$R/ch2.ts")" -gt 0 ]; }
for seconds in 5 30; do
  record 10011 "$R/ch1.ts" "$seconds" &
  rec1=$!
  record 10002 "$R/ch2.ts" "$seconds" || fail "channel 2 could not be recorded"
  wait "$rec1" || fail "channel 1 could not be recorded"
  recorded && break
done
recorded || fail "fewer than 112 video frames in 30 s of a channel"
rate1="$(video_rate "$R/ch1.ts")"; rate2="$(video_rate "$R/ch2.ts")"
[ "$rate2" -ge 600 ] && [ "$rate2" -le 1500 ] || fail "channel 2 at $rate2 kbit/s after VBPS 1024"
[ "$rate1" -ge 3000 ] || fail "channel 1 at $rate1 kbit/s, factory 4096"

# --- a static address reaches the interface
r="$(call POST SetNetInfo "<NET ID=\"$devid\"><ETH DHCP=\"0\"/><ETH DHCP=\"1\" IP=\"192.168.7.50\" MASK=\"255.255.255.0\" GATEWAY=\"192.168.7.1\"/></NET>")"
[ "$(rest "$r")" = success ] || fail "static address: $r"
wait_for 60 grep -q 'addr=192.168.7.50 netmask=255.255.255.0' "$R/state/eth0" || fail "interface: $(cat "$R/state/eth0")"

# --- a new account, at once
r="$(call POST SetAccount "<ACCOUNT ID=\"$devid\"><OLD USERNAME=\"mirp\" PASSWORD=\"mirp\"/><NEW USERNAME=\"keeper\" PASSWORD=\"n3w&amp;pass\"/></ACCOUNT>")"
[ "$(rest "$r")" = success ] || fail "new account: $r"
grep -q 'PASSWD="n3w' "$param" && fail "password stored in the clear"
account_check() {
  auth=(-u mirp:mirp); [ "$(first "$(call GET GetAccount)")" = "HTTP/1.1 401 Unauthorized" ] || fail "old account accepted $1"
  auth=(-u 'keeper:n3w&pass'); r="$(call GET GetAccount)"
  [ "$(rest "$r")" = "<ACCOUNT ID=\"$devid\" PASSWORD=\"\" USERNAME=\"keeper\"/>\\r" ] || fail "new account $1: $r"
}
account_check "at once"

# --- the reboot reaches the watchdog, which resets the board 2 s later
before="$(program)"
r="$(call POST SetReboot "<REBOOT ID=\"$devid\"/>")"
[ "$(rest "$r")" = success ] || fail "reboot: $r"
wait_for 30 grep -q 'wdt timeout 2' "$R/log/board.log" || fail "no reboot in the board journal"
wait_for 150 reset_done "$before" || fail "the board did not start again after the reboot"
account_check "after the reset"

# --- after a restart only the new account is accepted
stop
start
account_check "after a restart"

# --- a factory reset brings back the defaults, and the factory account
before="$(program)"
r="$(call POST SetDefault "<FACTORY ID=\"$devid\"/>")"
[ "$(rest "$r")" = success ] || fail "factory reset: $r"
is_factory() { [ "$(stored)" = "$factory_param" ]; }
wait_for 50 is_factory || fail "parameter file after the reset: $(diff <(echo "$factory_param") <(stored))"
wait_for 150 reset_done "$before" || fail "the board did not start again after the factory reset"
auth=(-u mirp:mirp)
[ "$(first "$(call GET GetAccount)")" = "HTTP/1.1 200 OK" ] || fail "factory account refused after the reset"
stop
echo "routes: $n requests answered, $n_refused with unusable values ignored; port change in ${ms} ms; rates ${rate1}/${rate2} kbit/s; address, account, reboot, reset: ok"
