#!/usr/bin/env bash
# Channel 1 set to H.265 in the parameter file: an HEVC stream at the input's
# 25 fps. Both channels in factory CBR at 4096 kbit/s (channel 1 H.265,
# channel 2 H.264): the bytes the encoder spends on 250 frames (10 s of
# stream) stay within 15 % of what that rate gives 250 frames at 25 fps. The
# rate is counted per encoded frame, not per wall second, so a machine too
# busy to encode every picture changes how many frames arrive, not the figure;
# how fast the encoders go is bench/pipeline's to print.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
ORV_BOARD_NAME=media-hevc
. "$src/tests/e2e/onboard.sh"
param="$R/mnt/mtd/workparam_base.xml"

# A first start writes the factory parameter file.
board_run
wait_for 300 test -f "$param" || fail "no parameter file after the first start"
sleep 0.5
board_stop || true
grep -q '<RC CH="0" ENC_TYPE="0"' "$param" || fail "no factory encoder record for channel 1"
sed -i 's/<RC CH="0" ENC_TYPE="0"/<RC CH="0" ENC_TYPE="4"/' "$param"

board_start

deadline=$(( $(date +%s) + 60 ))
out=""
while [ "$(date +%s)" -lt "$deadline" ]; do
  out="$(timeout 15 "$src/tools/watch" "$R" 1 2>/dev/null || true)"
  grep -q 'codec_name=aac' <<<"$out" && break
  sleep 0.3
done
grep -q 'codec_name=hevc|profile=Main|width=1280|height=720|id=0x21|avg_frame_rate=25/1' <<<"$out" \
  || fail "channel 1 is not HEVC 1280x720 at 25 fps: $out"

# Both channels recorded side by side for S seconds.
record() {
  local seconds="$1"
  timeout $(( seconds + 20 )) "$src/tools/watch" "$R" 1 record "$R/ch1.ts" "$seconds" &
  local rec1=$!
  timeout $(( seconds + 20 )) "$src/tools/watch" "$R" 2 record "$R/ch2.ts" "$seconds" \
    || fail "channel 2 could not be recorded"
  wait "$rec1" || fail "channel 1 could not be recorded"
}
# The video frames of a recording in time stamp order, past its first 25 (the
# key frame and the rate control's start): "FRAMES BIT/S" over the next 250,
# bit/s being their bytes per frame at the channel's 25 fps.
skip=25
frames=250
video_rate() {
  ffprobe -v error -select_streams v -show_entries packet=pts_time,size -of csv=p=0 "$1" \
    | sort -t, -k1,1g \
    | awk -F, -v skip="$skip" -v want="$frames" '$1 == "" || $2 == "" { next }
        { n++ } n > skip && n <= skip + want { bytes += $2; used++ }
        END { printf "%d %d", used, used ? bytes * 8 * 25 / used : 0 }'
}
# 12 s hold the 275 frames at full speed; a machine too busy to encode every
# picture gets longer recordings instead of a smaller sample.
enough() { for ch in 1 2; do read -r n _ <<<"$(video_rate "$R/ch$ch.ts")"; [ "$n" -ge "$frames" ] || return 1; done; }
for seconds in 12 40 120; do
  record "$seconds"
  enough && break
  echo "fewer than $(( skip + frames )) video frames of a channel in $seconds s: recorded again, longer"
done
enough || fail "fewer than $(( skip + frames )) video frames in 120 s of a channel"
target=4096000
low=$(( target * 85 / 100 )); high=$(( target * 115 / 100 ))
rates=""
for ch in 1 2; do
  read -r n rate <<<"$(video_rate "$R/ch$ch.ts")"
  [ "$rate" -ge "$low" ] && [ "$rate" -le "$high" ] \
    || fail "channel $ch CBR rate $rate bit/s over $n frames, not within 15 % of $target"
  rates="$rates $rate"
done

status=0
board_stop || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
tail -n 1 "$log" | grep -q "Exit Ostrawave_KV2_V1.0 Program!" || fail "exit line is not last"
echo "channel 1 HEVC at 25 fps, CBR rates (bit/s):$rates: ok"
