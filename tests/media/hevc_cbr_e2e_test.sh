#!/usr/bin/env bash
# Channel 1 set to H.265 in the parameter file: an HEVC stream at the input's
# 25 fps. Both channels in factory CBR at 4096 kbit/s (channel 1 H.265,
# channel 2 H.264): their video bit rate over 10 s stays within 15 % of it.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
R="$(mktemp -d /tmp/orv-media-hevc-XXXXXX)"
pid=""
cleanup() { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$R"; }
trap cleanup EXIT
log="$R/mnt/mtd/log/sdk.log"
fail() { echo "FAIL: $*"; echo "--- log:"; tail -n 40 "$log" 2>/dev/null || true; exit 1; }
param="$R/mnt/mtd/workparam_base.xml"

"$src/tools/simboard" init "$R" >/dev/null

# A first start writes the factory parameter file.
"$src/tools/simboard" run "$R" -- "$app" > "$R/app.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [ -f "$param" ] && break; sleep 0.05; done
sleep 0.5
kill -TERM "$pid"; wait "$pid" || true; pid=""
grep -q '<RC CH="0" ENC_TYPE="0"' "$param" || fail "no factory encoder record for channel 1"
sed -i 's/<RC CH="0" ENC_TYPE="0"/<RC CH="0" ENC_TYPE="4"/' "$param"

"$src/tools/simboard" run "$R" -- "$app" > "$R/app.out" 2>&1 &
pid=$!

deadline=$(( $(date +%s) + 20 ))
out=""
while [ "$(date +%s)" -lt "$deadline" ]; do
  out="$(timeout 15 "$src/tools/watch" "$R" 1 2>/dev/null || true)"
  grep -q 'codec_name=aac' <<<"$out" && break
  sleep 0.3
done
grep -q 'codec_name=hevc|profile=Main|width=1280|height=720|id=0x21|avg_frame_rate=25/1' <<<"$out" \
  || fail "channel 1 is not HEVC 1280x720 at 25 fps: $out"

timeout 30 "$src/tools/watch" "$R" 1 record "$R/ch1.ts" 12 &
rec1=$!
timeout 30 "$src/tools/watch" "$R" 2 record "$R/ch2.ts" 12 || fail "channel 2 could not be recorded"
wait "$rec1" || fail "channel 1 could not be recorded"
# Video payload bytes between 1 s and 11 s of a recording, as bit/s.
video_rate() {
  ffprobe -v error -select_streams v -show_entries packet=pts_time,size -of csv=p=0 "$1" \
    | sort -t, -k1,1g | awk -F, '$1 == "" || $2 == "" { next } !seen { t0 = $1; seen = 1 } $1 >= t0 + 1 && $1 < t0 + 11 { bytes += $2 } END { printf "%d", bytes * 8 / 10 }'
}
target=4096000
low=$(( target * 85 / 100 )); high=$(( target * 115 / 100 ))
rates=""
for ch in 1 2; do
  rate="$(video_rate "$R/ch$ch.ts")"
  [ "$rate" -ge "$low" ] && [ "$rate" -le "$high" ] || fail "channel $ch CBR rate $rate bit/s, not within 15 % of $target"
  rates="$rates $rate"
done

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
tail -n 1 "$log" | grep -q "Exit Ostrawave_KV2_V1.0 Program!" || fail "exit line is not last"
echo "channel 1 HEVC at 25 fps, CBR rates (bit/s):$rates: ok"
