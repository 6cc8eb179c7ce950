#!/usr/bin/env bash
# Encoding at speed: the whole program on a fresh simulated board, channel 1
# in H.265 and channel 2 in H.264, both at the factory CBR of 4096 kbit/s and
# the input's 1280x720p25. Records both channels side by side and prints, per
# channel, the frames per wall second that reach the network (target 25: every
# captured picture encoded), the frames over their own time stamps' span, the
# video bit rate per wall second and per encoded frame at 25 fps (target 4096
# kbit/s, within 15 %), and the program's CPU share. The tests check the rate
# per encoded frame; what a busy or small machine does to the rest shows here.
#
#   rates.sh ORVAPP [SECONDS]     (SECONDS default 20: length of the recording)
set -euo pipefail
app="${1:?usage: rates.sh ORVAPP [SECONDS]}"
seconds="${2:-20}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../.." && pwd)"
watch="$src/tools/watch"
ORV_BOARD_NAME=rates
. "$src/tests/e2e/onboard.sh"
param="$R/mnt/mtd/workparam_base.xml"

# A first start writes the factory parameter file; channel 1 goes to H.265.
board_run
wait_for 300 test -f "$param" || fail "no factory parameter file"
sleep 0.5
board_stop || true
grep -q '<RC CH="0" ENC_TYPE="0"' "$param" || fail "no factory encoder record for channel 1"
sed -i 's/<RC CH="0" ENC_TYPE="0"/<RC CH="0" ENC_TYPE="4"/' "$param"

board_start
aac() { "$watch" "$R" 2 2>/dev/null | grep -q codec_name=aac; }
wait_for 60 aac || true
# the program itself, which simboard run starts as its child
app_pid="$(cat "$R/run/program.pid" 2>/dev/null || true)"
[ -n "$app_pid" ] || fail "the program did not start"
sleep 2   # past the start of both encoders

ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
t0=$(ticks); w0=$(date +%s%N)
timeout $(( seconds + 20 )) "$watch" "$R" 1 record "$R/ch1.ts" "$seconds" &
rec1=$!
timeout $(( seconds + 20 )) "$watch" "$R" 2 record "$R/ch2.ts" "$seconds" || fail "channel 2 could not be recorded"
wait "$rec1" || fail "channel 1 could not be recorded"
t1=$(ticks); w1=$(date +%s%N)
hz=$(getconf CLK_TCK)
wall=$(awk -v a="$w0" -v b="$w1" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')

printf 'rates: 2 channels at 1280x720p25, CBR 4096 kbit/s, %s s recorded, %d cores\n' "$seconds" "$(nproc)"
for ch in 1 2; do
  codec="$(ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 "$R/ch$ch.ts" | head -n 1)"
  ffprobe -v error -select_streams v -show_entries packet=pts_time,size -of csv=p=0 "$R/ch$ch.ts" \
    | sort -t, -k1,1g \
    | awk -F, -v ch="$ch" -v codec="$codec" -v seconds="$seconds" '
        $1 == "" || $2 == "" { next }
        { n++; if (n == 1) first = $1; last = $1; bytes += $2 }
        END {
          span = last - first
          printf "channel %d (%s): %d frames, %.2f per wall second, %.2f per second of their time stamps\n",
                 ch, codec, n, n / seconds, (span > 0 ? (n - 1) / span : 0)
          printf "channel %d (%s): video %.0f kbit/s per wall second, %.0f kbit/s per encoded frame at 25 fps (%+.1f %% of 4096)\n",
                 ch, codec, bytes * 8 / seconds / 1000, bytes * 8 * 25 / n / 1000, (bytes * 8 * 25 / n / 1000 / 4096 - 1) * 100
        }'
done
awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v wall="$wall" \
  'BEGIN { printf "program CPU: %.0f %% of a core\n", 100 * (t1 - t0) / hz / wall }'

board_stop || true
