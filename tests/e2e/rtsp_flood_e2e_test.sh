#!/usr/bin/env bash
# The RTSP servers of the whole program against strangers, as a small box has
# it: 1024 descriptors, both channels on RTSP. The clients come from several
# addresses of the loopback network inside the program's namespace: viewers
# from 127.0.0.1 (and others where said), the stranger from 127.0.0.2.
#  (a) 1100 plain connections held on the RTSP ports, sending nothing;
#  (b) a viewer of channel 1 plays over TCP for 36 s while the stranger holds
#      24 connections that each sent a DESCRIBE, made again every 2 s, and
#      300 sessions playing over TCP that never read, made again whenever
#      refused or closed; a viewer from a third address joins meanwhile;
#  (c) with every pipeline held by a viewer that reads, a newcomer is
#      refused with 453 and no viewer is cut;
#  (d) request bodies of 1 MiB are refused with 413 and take no memory;
#      meanwhile a refused client that sends on a little reads its 400 or
#      413, though it reads only later and the refusal waits behind 100
#      answers, and one that half-closes after its requests reads every
#      answer;
#  (e) with every other accept failing as for a connection aborted before it
#      was taken (injected by strace), each connection is still taken at once:
#      only a lack of descriptors or memory pauses the listener;
#  (g) the stranger resets a connection in each state the server keeps one
#      in (held back by its answers, a tunnel's POST held back by its GET, a
#      tunnel's GET sent with bytes after its head, lingering after a
#      refusal, a viewer that stopped reading), at once and after a
#      half-close: the server lets the socket go, and its RTSP thread of
#      channel 1 stays at rest, under a tenth of a second of processor in
#      the 2 s from each reset;
#  (f) two connections from two addresses stream header lines without end
#      (each made again once closed) for 40 s beside a viewer of channel 1
#      playing over TCP for 50 s, which keeps its session with a
#      GET_PARAMETER every 2 s: it plays without a gap, its keep-alives are
#      answered at once, a newcomer from a third address is served within
#      3 s at 8 s and at 30 s into the flood, the program grows by less than
#      30 MB, and a long real DESCRIBE (40 extra headers of 100 bytes) is
#      answered 200. The connections of the header floods read their 400
#      (nine in ten at least). Beside them the stranger opens an
#      RTSP-over-HTTP tunnel, never reads its GET and streams OPTIONS
#      requests on its POST for 40 s (opening another whenever the server
#      closed it): the 30 MB hold for both floods together. A tunnel of ours
#      plays channel 1 meanwhile, keeping its session on its POST, opens a
#      new POST midway and ends with a TEARDOWN. On channel 2 a viewer over
#      TCP stops reading for 10 s and reads on: its framing stays whole.
# All along, from the start, ffmpeg plays channel 2 over UDP and over TCP for
# 150 s, past the 65 s a silent session is kept: without a gap in either.
# For the first 100 s it plays channel 2 through a tunnel too, beside a
# tunnel of ours (from another address) that keeps its session on its POST
# and ends it with a TEARDOWN; strangers from three more addresses keep
# opening connections meanwhile, more than the server holds.
# Every check is made to the end, and what failed is listed.
# During (a) and (b) a settings save reaches the stored file, a new RTSP
# viewer is served on each channel, a web client is answered, and no thread
# of the program spins.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ORV_BOARD_NAME=rtsp-flood-e2e
. "$here/onboard.sh"

# the longest a viewer may go without a packet
max_gap=1.5
# the longest step in ffmpeg's video where the board dropped pictures
starved_gap=5.0
# the listener's pause after an accept failed for want of descriptors
# (CRtspListener::kBackoffMs)
backoff_ms=100
stranger=127.0.0.2
problems=()
problem() { echo "PROBLEM: $*"; problems+=("$*"); }

board_run prlimit --nofile=1024
param="$R/mnt/mtd/workparam_base.xml"
wait_for 150 in_log "HTTP server on 0.0.0.0:80" || fail "the web server did not start"
wait_for 50 test -s "$R/run/program.pid" || fail "no program pid"
app_pid="$(cat "$R/run/program.pid")"
grep -q "Max open files *1024 " "/proc/$app_pid/limits" || fail "the program's descriptor limit is not 1024"
devid="$(cat "$R/sim/deviceid")"

web() { "${enter[@]}" curl -s --max-time 10 -u mirp:mirp "$@"; }

n0="$(starts 0)"
n1="$(starts 1)"
r="$(web --data-binary "<CHANNELS ID=\"$devid\"><CHANNEL CH=\"1\" PROTOCOL=\"3\"/><CHANNEL CH=\"2\" PROTOCOL=\"3\"/></CHANNELS>" \
  http://127.0.0.1/cgiform/SetProgramInfo)" || true
[ "$r" = success ] || fail "SetProgramInfo answered '$r'"
restarted() { [ "$(starts 0)" -gt "$n0" ] && [ "$(starts 1)" -gt "$n1" ]; }
wait_for 300 restarted || fail "the channels did not restart on RTSP"
serving() { [ "$(grep -c 'Start RtspThreadFunc' "$log")" -ge 2 ] && "${enter[@]}" bash -c \
  'exec 3<>/dev/tcp/127.0.0.1/8554 && exec 4<>/dev/tcp/127.0.0.1/8555' 2>/dev/null; }
wait_for 150 serving || fail "the RTSP servers do not serve"

# ffmpeg plays channel 2 over both transports while everything below runs,
# and through a tunnel for 100 s
play() {
  "${enter[@]}" timeout $(($2 + 90)) ffmpeg -nostdin -loglevel error -rtsp_transport "$1" \
    -i rtsp://127.0.0.1:8555/live/channel-2 -t "$2" -c copy -f mpegts "$R/play-$1.ts" > "$R/play-$1.out" 2>&1
  echo "$?" > "$R/play-$1.rc"
}
for transport in udp tcp; do
  play "$transport" 150 &
  helpers+=("$!")
done
play http 100 &
helpers+=("$!")

descriptors() { ls "/proc/$app_pid/fd" 2>/dev/null | wc -l; }
threads() { ls "/proc/$app_pid/task" 2>/dev/null | wc -l; }
resident() { awk '/VmRSS/ { print $2 }' "/proc/$app_pid/status"; }
echo "at rest: $(descriptors) descriptors, $(threads) threads, $(resident) kB resident"

# A viewer of each channel reads the stream.
probe() {
  "${enter[@]}" timeout 40 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 \
    "rtsp://127.0.0.1:$1/live/channel-$(($1 - 8553))" 2>&1 || true
}
# The busiest thread's share of one core over 3 s, in percent, leaving out
# the threads of the SoC stand-in (the simulated hardware's capture and
# encoding, whose load depends on the machine).
busiest_thread() {
  python3 - "$app_pid" <<'PY'
import os, sys, time
pid = sys.argv[1]
def sample():
    times = {}
    for tid in os.listdir("/proc/%s/task" % pid):
        try:
            with open("/proc/%s/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            name = open("/proc/%s/task/%s/comm" % (pid, tid)).read().strip()
            times[tid] = (int(fields[11]) + int(fields[12]), name)
        except OSError:
            pass
    return times
a = sample(); t0 = time.monotonic()
time.sleep(3)
b = sample(); t1 = time.monotonic()
hz = os.sysconf("SC_CLK_TCK")
worst = max(((b[t][0] - a[t][0]) / hz / (t1 - t0) * 100, b[t][1]) for t in b
            if t in a and not b[t][1].startswith("soc-"))
print("%d %s" % (int(worst[0]), worst[1]))
PY
}
check_served() {
  local what="$1" name="$2" out share
  r="$(web --data-binary "<BASIC ID=\"$devid\" DEVNAME=\"$name\"/>" http://127.0.0.1/cgiform/SetBasicInfo)" || true
  [ "$r" = success ] || problem "$what: SetBasicInfo answered '$r'"
  wait_for 50 grep -qF "<BASIC NAME=\"$name\"" "$param" || problem "$what: the new name never reached the stored file"
  for port in 8554 8555; do
    out="$(probe "$port")"
    grep -q h264 <<<"$out" || problem "$what: a new viewer on $port was not served: $out"
  done
  code="$(web -o /dev/null -w '%{http_code}' http://127.0.0.1/cgiform/GetNetInfo)" || true
  [ "$code" = 200 ] || problem "$what: the web client got '$code'"
  share="$(busiest_thread)"
  echo "$what: $(descriptors) descriptors, $(threads) threads, $(resident) kB resident, busiest thread ${share#* } at ${share%% *}% of a core"
  [ "${share%% *}" -lt 90 ] || problem "$what: thread ${share#* } spins (${share%% *}% of a core)"
}

# rtspflood.py in the program's namespace, in the background: NAME.out holds
# what it prints, NAME.ready appears once it is under way.
declare -A running=()
start() {
  local name="$1"; shift
  "${enter[@]}" bash -c 'ulimit -n 4096 && exec python3 "$0" "$@"' "$here/rtspflood.py" "$@" \
    > "$R/$name.out" 2>&1 &
  running[$name]=$!
  helpers+=("$!")
}
ready() {
  wait_for 600 test -s "$R/$1.ready" || fail "$1 did not get under way: $(cat "$R/$1.out")"
}
finish() {
  local name="$1"
  [ "${2:-}" = stop ] && kill -TERM "${running[$name]}" 2>/dev/null
  wait "${running[$name]}" || fail "$name failed: $(cat "$R/$name.out")"
  sed "s/^/$name: /" "$R/$name.out"
}
# Every viewer of NAME got its first packet within 5 s and played to the end
# without a gap over max_gap.
check_viewers() {
  local name="$1" what="$2" line
  grep -q '^viewer' "$R/$name.out" || problem "$what: no viewer reported"
  while read -r line; do
    python3 - "$max_gap" $line <<'PY' || problem "$what: $line"
import sys
gap = float(sys.argv[1])
f = sys.argv[2:]
v = dict(zip(f[2::2], f[3::2]))
sys.exit(0 if "error" not in f and v["closed"] == "0" and int(v["bytes"]) > 0 and 0 <= float(v["first"]) <= 5
         and float(v["gap"]) <= gap else 1)
PY
  done < <(grep '^viewer' "$R/$name.out")
}

# A tunnel of ours (from another address) plays channel 2 for 100 s too,
# keeping its session with a GET_PARAMETER every 2 s on its POST, then
# sends its TEARDOWN there. Meanwhile strangers from three more addresses
# keep opening connections that send nothing, more than the server holds:
# a tunnel is one client with its viewer, whose POST never gives way.
start tunnelkept --from 127.0.0.13 tunnel 8555 100 "$R/tunnelkept.ready" --keepalive 2
ready tunnelkept
for from in 10 11 12; do
  start "churn$from" --from "127.0.0.$from" churn 8555 12 95 "$R/churn$from.ready"
done

# (a) 1100 plain connections from the stranger, held while the checks run
start connections --from "$stranger" connections 8554,8555 1100 100 "$R/connections.ready"
ready connections
read -r _ opened < "$R/connections.ready"
check_served "1100 connections" "flood-a"
finish connections stop
[ "$opened" -ge 1000 ] || fail "only $opened of 1100 connections were opened"

# (b) a viewer of channel 1 for 36 s, the stranger beside it
start viewer viewers 8554 1 36 "$R/viewer.ready"
ready viewer
start describers --from "$stranger" describers 8554 24 34 "$R/describers.ready" --every 2
start sessions --from "$stranger" sessions 8554 300 34 "$R/sessions.ready" --keep
ready describers
ready sessions
check_served "the stranger's DESCRIBEs and stalled sessions" "flood-b"
start third --from 127.0.0.3 viewers 8554 1 8 "$R/third.ready"
finish third
check_viewers third "a viewer from a third address"
finish viewer
check_viewers viewer "the viewer of channel 1 beside the stranger"
finish describers
finish sessions
rounds="$(awk '/rounds/ { print $1 }' "$R/describers.out")"
[ "${rounds:-0}" -ge 5 ] || fail "the DESCRIBEs were made again only ${rounds:-0} times"
attempts="$(awk '/attempts in all/ { print $1 }' "$R/sessions.out")"
[ "${attempts:-0}" -ge 300 ] || fail "only ${attempts:-0} sessions were attempted"

# (c) every pipeline held by a viewer that reads (half of them from each of
# two addresses): a newcomer, from a third address or from one of theirs,
# is refused with 453, and every viewer plays on
# (the viewers play 24 s: on a busy machine each newcomer's start takes
# seconds, and a newcomer that came after they ended would rightly be served)
start full4 --from 127.0.0.4 viewers 8554 4 24 "$R/full4.ready"
start full5 --from 127.0.0.5 viewers 8554 4 24 "$R/full5.ready"
ready full4
ready full5
for from in 127.0.0.6 127.0.0.4; do
  answer="$("${enter[@]}" python3 "$here/rtspflood.py" --from "$from" describe 8554)"
  echo "a newcomer from $from over the cap: $answer"
  [ "$answer" = 453 ] || problem "a newcomer from $from with every pipeline playing got '$answer', not 453"
done
finish full4
finish full5
check_viewers full4 "a viewer holding a pipeline"
check_viewers full5 "a viewer holding a pipeline"

# (d) sixteen requests with a body of 1 MiB each (from two addresses, each
# below its share of the connections), held open before their last byte:
# each is refused with 413 and the program holds none of them. Resident
# memory at rest moves by a few MB: the median of three readings on each side.
resident_median() {
  local a b c
  a="$(resident)"; sleep 0.5; b="$(resident)"; sleep 0.5; c="$(resident)"
  printf '%s\n' "$a" "$b" "$c" | sort -n | sed -n 2p
}
before="$(resident_median)"
# Meanwhile, from another address: refusals and answers to a half-closed
# request are read before the connection ends
start closing --from 127.0.0.6 closing 8554
bodies=()
for from in 127.0.0.7 127.0.0.8; do
  for i in 1 2 3 4 5 6 7 8; do
    start "body-$from-$i" --from "$from" body 8554 1048576 6 "$R/body-$from-$i.ready"
    bodies+=("body-$from-$i")
  done
done
for name in "${bodies[@]}"; do ready "$name"; done
held="$(resident_median)"
for name in "${bodies[@]}"; do finish "$name" > /dev/null; done
answers="$(cat "$R"/body-*.out | awk '{ print $1 }' | sort | uniq -c | xargs)"
echo "16 bodies of 1 MiB: $before kB resident before, $held kB while they were held; answered: $answers"
[ "$answers" = "16 413" ] || problem "16 bodies of 1 MiB were answered: $answers"
[ $((held - before)) -lt 6144 ] || problem "16 bodies of 1 MiB took $((held - before)) kB"
finish closing
for expected in "head 400 100" "body 413 100" "options-shut 200 1" "describe-shut 200 1" "pipelined-shut 200 250"; do
  got="$(grep "^${expected%% *} " "$R/closing.out" || true)"
  [ "$got" = "$expected" ] || problem "refused or half-closed, '${expected%% *}' read '${got#* }', not '${expected#* }'"
done
took="$(awk '/^refused-sender/ { print $4 }' "$R/closing.out")"
python3 -c "import sys; sys.exit(0 if 0 <= float('${took:--1}') < 15 else 1)" ||
  problem "a refused peer that sends on without reading was not closed"

# (g) resets in every state: the RTSP thread takes them, lets the socket go
# and rests
"${enter[@]}" python3 "$here/rtspflood.py" --from "$stranger" resets 8554 "$app_pid" live/channel-1 > "$R/resets.out" 2>&1 ||
  problem "the resets failed: $(cat "$R/resets.out")"
sed 's/^/resets: /' "$R/resets.out"
for state in held-back held-post get-bytes lingering stalled; do
  for name in "$state" "$state-shut"; do
    read -r took socket <<<"$(awk -v name="$name" '$1 == name { print $2, $3 }' "$R/resets.out")"
    python3 -c "import sys; sys.exit(0 if 0 <= float('${took:--1}') < 0.1 else 1)" ||
      problem "the RTSP thread used ${took:-?} s of processor in the 2 s after the reset of $name"
    [ "${socket:-}" = released ] || problem "the server's end of $name was ${socket:-not reported} after its reset"
  done
done

# (f) header lines without end from two addresses beside a viewer
start flooded viewers 8554 1 50 "$R/flooded.ready" --keepalive 2
ready flooded
before="$(resident_median)"
( for _ in $(seq 1 44); do resident; sleep 1; done > "$R/flood-resident" ) &
helpers+=("$!")
sampler=$!
start headers2 --from 127.0.0.2 headers 8554 1 40 "$R/headers2.ready"
start headers9 --from 127.0.0.9 headers 8554 1 40 "$R/headers9.ready"
start tunnelflood --from 127.0.0.2 tunnelflood 8554 40 "$R/tunnelflood.ready"
# a tunnel that keeps its session on its POST opens a new POST midway, as
# players do once the old one's length is used up, and ends with a TEARDOWN
start tunnelreopened --from 127.0.0.14 tunnel 8554 40 "$R/tunnelreopened.ready" --keepalive 2 --reopen 20
# meanwhile on channel 2, a viewer over TCP stops reading for 10 s, while
# more than a second of the stream waits for it, and reads on
start stall stall 8555 2 10 4
ready headers2
ready headers9
ready tunnelflood
ready tunnelreopened
flood_start=$SECONDS
for at in 8 30; do
  wait_s=$((flood_start + at - SECONDS))
  [ "$wait_s" -le 0 ] || sleep "$wait_s"
  start "third$at" --from 127.0.0.3 viewers 8554 1 4 "$R/third$at.ready"
  [ "$at" = 8 ] && long="$("${enter[@]}" python3 "$here/rtspflood.py" --from 127.0.0.4 longdescribe 8554 40 100)"
  finish "third$at"
  check_viewers "third$at" "a newcomer $at s into the header flood"
  first="$(awk '/^viewer/ { print $8 }' "$R/third$at.out")"
  python3 -c "import sys; sys.exit(0 if 0 <= float('${first:--1}') <= 3 else 1)" ||
    problem "a newcomer $at s into the header flood got its first packet after ${first:-never} s"
done
echo "a DESCRIBE with 40 extra headers of 100 bytes during the header flood: $long"
[ "$long" = 200 ] || problem "a DESCRIBE with 40 extra headers of 100 bytes was answered '$long'"
finish headers2
finish headers9
finish tunnelflood
finish flooded
# the connections of the header floods are refused with 400, read by the
# client: all but a few (the last, cut by the flood's end; one that gave way
# to a newcomer; one whose client, busy sending, came back after the 2 s a
# refused peer is given to read)
for name in headers2 headers9; do
  read -r connections answered <<<"$(awk '/answered 400/ { print $5, $7 }' "$R/$name.out")"
  [ "${answered:-0}" -ge 1 ] && [ $((${answered:-0} * 10)) -ge $((${connections:-0} * 9)) ] ||
    problem "the header flood $name: ${answered:-0} of ${connections:-0} connections read their 400"
done
wait "$sampler" || true
check_viewers flooded "the viewer of channel 1 beside the header flood"
finish stall
# whole frames after it resumed, read on to the end; 10 s of the stream (at
# the rate it read before) are several times what the server queues
read -r rtp rate <<<"$(awk '/^stalled/ { gsub(",", ""); print $4, $12 }' "$R/stall.out")"
grep -q 'closed 0, error none$' "$R/stall.out" && [ "${rtp:-0}" -ge 100 ] && [ "${rate:-0}" -ge 300000 ] ||
  problem "a TCP viewer that stopped reading and read on: $(cat "$R/stall.out")"
answer="$(awk '/^viewer/ { for (i = 1; i < NF; i++) if ($i == "answer") print $(i + 1) }' "$R/flooded.out")"
python3 -c "import sys; sys.exit(0 if 0 <= float('${answer:--1}') <= $max_gap else 1)" ||
  problem "the viewer's keep-alives beside the header flood were answered after up to ${answer:-never} s"
peak="$(sort -n "$R/flood-resident" | tail -1)"
echo "header and tunnel floods: $before kB resident before, at most $peak kB during them"
[ $((peak - before)) -lt 30720 ] || problem "the header and tunnel floods grew the program by $((peak - before)) kB"

# The tunnels: each played to the end, its keep-alives answered (also on
# the new POST), its TEARDOWN obeyed
for name in tunnelkept tunnelreopened; do
  finish "$name"
  check_viewers "$name" "the tunnel $name"
  grep -q '^teardown 200 stopped 1$' "$R/$name.out" ||
    problem "the tunnel $name: its TEARDOWN $(grep '^teardown' "$R/$name.out" || echo 'was not reported')"
done
for from in 10 11 12; do finish "churn$from"; done

# ffmpeg's plays of channel 2, over UDP and over TCP for 150 s and through
# a tunnel for 100 s, end well: the video's timestamps run on without a gap
# to the end
for play in udp:150 tcp:150 http:100; do
  transport="${play%:*}"
  seconds="${play#*:}"
  wait_for 1200 test -s "$R/play-$transport.rc" || true
  rc="$(cat "$R/play-$transport.rc" 2>/dev/null || echo none)"
  span="$(ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$R/play-$transport.ts" 2>/dev/null |
    python3 -c '
import sys
t = sorted(float(v) for v in (l.strip().strip(",") for l in sys.stdin) if v not in ("", "N/A"))
print("%.1f %.2f" % (t[-1] - t[0], max(b - a for a, b in zip(t, t[1:]))) if len(t) > 1 else "0 -1")')"
  echo "ffmpeg over $transport for $seconds s: exit $rc, video over ${span% *} s, largest step ${span#* } s"
  [ "$rc" = 0 ] || problem "ffmpeg over $transport ended with '$rc': $(tail -c 300 "$R/play-$transport.out")"
  # pictures the board's capture or encoder of channel 2 dropped (a starved
  # machine) leave a step in every way out alike: then up to starved_gap
  dropped="$(awk '$2 ~ /^(vi|venc)$/ && $3 == 1 && $4 == "drop" { n += $5 } END { print n + 0 }' "$R/log/board.log")"
  step="$max_gap"
  if [ "$dropped" -gt 0 ] && python3 -c "import sys; sys.exit(float('${span#* }') <= $max_gap)"; then
    step="$starved_gap"
    echo "ffmpeg over $transport: not counted, the board dropped $dropped of channel 2's pictures: a step up to $step s is the machine's"
  fi
  python3 -c "import sys; sys.exit(0 if float('${span% *}') >= $seconds - 5 and 0 <= float('${span#* }') <= $step else 1)" ||
    problem "ffmpeg over $transport played ${span% *} s with a largest step of ${span#* } s"
done

kill -0 "$pid" 2>/dev/null || fail "the program ended"
accept_lines="$(cat "$R/app.out" "$log" | grep -ci 'accept' || true)"
[ "$accept_lines" -le 10 ] || fail "$accept_lines lines about accept errors"
board_stop || fail "exit status $?"

# (e) the same board (both channels on RTSP) again, the program under strace
real_app="$app"
app="$(command -v strace)"
app_args=(-f -qq -o /dev/null -e trace=accept,accept4 -e inject=accept,accept4:error=ECONNABORTED:when=1+2 "$real_app")
board_start
wait_for 150 serving || fail "the RTSP servers do not serve under strace"
answers="$("${enter[@]}" python3 "$here/rtspflood.py" answers 8554 40 "$backoff_ms")"
echo "every other accept aborted: $answers"
read -r _ answered _ _ _ _ _ waited _ <<<"$answers"
[ "$answered" = 40 ] || problem "with accepts aborted only $answered of 40 connections were answered"
[ "$waited" -lt 10 ] || problem "with accepts aborted $waited of 40 connections waited for the listener's pause"
# strace blocks fatal signals while it runs the program: stop the program
kill -TERM $(cat "/proc/$(cat "$R/run/program.pid")/task/$(cat "$R/run/program.pid")/children") 2>/dev/null || true
board_stop || true

[ "${#problems[@]}" -eq 0 ] || fail "${#problems[@]} problems: $(printf '%s; ' "${problems[@]}")"
echo "PASS"
