#!/usr/bin/env bash
# The whole program on a simulated board: HDMI input changes, signal LEDs, the
# heartbeat, the watchdog, the static network record, link loss, and a DHCP
# start whose first answer lacks its end marker.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
sim="$src/tools/simboard"
ORV_BOARD_NAME=kv2-e2e
. "$src/tests/e2e/onboard.sh"
journal="$R/log/board.log"
in_journal() { grep -qE -- "$1" "$journal" 2>/dev/null; }
start() { board_start; wait_for 250 in_log "Boot Program on" || fail "no boot line"; }
stop() {
  local status=0
  board_stop || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status"
}

"$sim" init "$R" >/dev/null
start
wait_for 150 in_log "Create COrv_kv2 class!" || { echo "SKIP: the program does not create the supervisor"; stop; exit 77; }

# first tick: both inputs reported; the store, the script and the watchdog
wait_for 150 in_log "video-0 vloss:0,720P : P fps:25 audioSR:48000" || fail "first input report"
[ "$(cat "$R/state/runsh.args")" = 8080 ] || fail "run.sh argument"
[ "$(grep -oE ' wdt .*' "$journal" | head -n 3 | tr '\n' '|')" = " wdt enable| wdt timeout 50| wdt keepalive|" ] \
  || fail "watchdog start"

# static record in the interface and the routes
wait_for 150 grep -q "addr=192.168.1.10 netmask=255.255.255.0" "$R/state/eth0" || fail "static address"
grep -q "^0.0.0.0 192.168.1.1 0.0.0.0 UG eth0$" "$R/state/routes" || fail "default route"
grep -q "^224.0.0.0 0.0.0.0 240.0.0.0 U eth0$" "$R/state/routes" || fail "multicast route"

# an input change is reported, and only once
"$sim" set "$R" it6801_1 height=1080 rate=59
wait_for 125 in_log "video-0 vloss:0,1080P : P fps:60 audioSR:48000" || fail "changed input not reported"
sleep 1.2
[ "$(grep -c "video-0 vloss" "$log")" -eq 2 ] || fail "an unchanged input was reported again"

# signal loss shows on the channel's LED
"$sim" set "$R" it6801_2 signal=0
wait_for 125 in_journal " gpio 0.5 1$" || fail "channel 1 loss LED"
in_log "video-1 vloss:1,unknow : P fps:0 audioSR:48000" || fail "channel 1 loss line"

# the heartbeat toggles every 500 ms
mapfile -t beats < <(grep -E " gpio 0.6 [01]$" "$journal" | tail -n 4 | cut -d' ' -f1)
[ "${#beats[@]}" -eq 4 ] || fail "heartbeat"
for i in 1 2 3; do
  d=$(( beats[i] - beats[i-1] ))
  [ "$d" -ge 350 ] && [ "$d" -le 800 ] || fail "heartbeat interval $d ms"
done

# no link: nothing is configured, the link check goes on
"$sim" set "$R" eth0 link=0
wait_for 100 in_journal "eth0 SIOCETHTOOL link=0" || fail "link check"
lines=$(wc -l < "$journal")
checked_twice() { [ "$(tail -n +"$((lines + 1))" "$journal" | grep -c "eth0 SIOCETHTOOL link=0")" -ge 2 ]; }
wait_for 150 checked_twice || fail "link check stopped"
tail -n +"$((lines + 1))" "$journal" | grep -E "eth0 SIOCS|udhcpc" && fail "configured without a link"

stop
[ "$(grep -oE ' wdt .*' "$journal" | tail -n 1)" = " wdt disable" ] || fail "watchdog not disabled at exit"

# DHCP: the first answer lacks its end marker, the next one is applied
board_wipe; "$sim" init "$R" >/dev/null
printf '<MESSAGE>\r\n<NET TYPE="0" IP="192.168.1.10" MASK="255.255.255.0" GW="192.168.1.1" MAC="02:60:70:00:00:09" MDNS="8.8.8.8" SDNS=""/>\r\n</MESSAGE>\r\n' \
  > "$R/mnt/mtd/workparam_base.xml"
cp "$R/etc/print_dhcpc.scrip" "$R/script.ok"
grep -v ORVEND "$R/script.ok" > "$R/etc/print_dhcpc.scrip"
start
wait_for 150 in_log "DHCP on [ eth0 ] failed!" || fail "missing end marker not reported"
grep -q "hwaddr=02:60:70:00:00:09" "$R/state/eth0" || fail "MAC not applied"
cp "$R/script.ok" "$R/etc/print_dhcpc.scrip"
wait_for 150 grep -q "addr=192.168.1.100 netmask=255.255.255.0" "$R/state/eth0" || fail "DHCP answer not applied"
in_log "DHCP On Interface [ eth0 ] IP = [ 192.168.1.100 ] MASK = [ 255.255.255.0 ] GW = [  192.168.1.1 ]" || fail "DHCP line"
stop
echo "supervisor and device services behave on the board"
