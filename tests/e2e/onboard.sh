# Sourced by the scripts that run the whole program on a fresh simulated board
# and watch it from inside its network namespace. Set app (the program) and
# src (the source tree) first, and app_args (the program's arguments) where it
# takes any. It makes the board R in /tmp (removed at exit; ORV_KEEP=1 keeps
# it), names its log, and at exit kills the program and every process listed
# in helpers. The script goes on in a mount namespace of its own, where R's
# flash partition (mnt/mtd, 1 MiB) is mounted from the start (flashns.sh):
# the program meets the partition's size, and the script reads and writes it
# as before.
#
#   board_run [PREFIX...]  makes the board and starts the program in the
#                          background under PREFIX (taskset -c 3, say): pid,
#                          and enter, the command that runs in its namespace
#   board_start [PREFIX...] starts the program again on the same board
#   board_stop             ends the program with SIGTERM: its exit status
#   board_wipe             empties the board root R, its flash partition
#                          too, for a new board on it (simboard init R)
#   fail TEXT              says why, shows the ends of the log, of the
#                          program's output and of the board's journal, and
#                          exits 1
#   wait_for N CMD...      runs CMD every 0.2 s until it succeeds, N times
#   in_log TEXT            the program's log holds TEXT
#   starts CH              how often channel CH (0 or 1) started its output
#   board_drops            the pictures and sound frames the stand-in dropped,
#                          and delivered late, from its journal ("vi N drop D
#                          total T of P" and "venc N late L worst W ms" lines)
#   tsreport_zero_rates F  tstools' tsreport reads capture F: fails when it
#                          finds a PCR interval at a byte rate of 0 (a PCR
#                          that repeats the one before it)
#   srt_capture F PORT S   calls the SRT listener on PORT and captures what
#                          it sends for S seconds into F as tscheck.py's
#                          capture does (each message a datagram, its arrival
#                          stamped); a caller that came before the listener
#                          opened is tried again
. "$src/tests/e2e/flashns.sh"
R="$(mktemp -d "/tmp/orv-${ORV_BOARD_NAME:-board}-XXXXXX")"
log="$R/mnt/mtd/log/sdk.log"
pid=""
helpers=()
enter=()

board_cleanup() {
  local h
  for h in "${helpers[@]}"; do kill -KILL "$h" 2>/dev/null || true; done
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  flash_release "$R"
  [ -n "${ORV_KEEP:-}" ] || rm -rf "$R"
}
trap board_cleanup EXIT
flash_mount "$R"

fail() {
  echo "FAIL: $*"
  echo "--- log:"; tail -n 60 "$log" 2>/dev/null || true
  echo "--- stdout:"; tail -c 2000 "$R/app.out" 2>/dev/null || true
  echo "--- board journal:"; tail -n 40 "$R/log/board.log" 2>/dev/null || true
  exit 1
}
wait_for() { local n="$1"; shift; for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.2; done; "$@"; }
in_log() { grep -qF -- "$1" "$log" 2>/dev/null; }
starts() {
  local n
  n="$(grep -c "Start Muxer \[$1\]" "$log" 2>/dev/null || true)"
  echo "${n:-0}"
}
board_drops() {
  awk '$2 ~ /^(vi|venc|ai)$/ && $4 == "drop" && $6 == "total" { last[$2 " " $3] = $7 " of " $9 }
       $2 ~ /^(venc|aenc)$/ && $4 == "late" && $6 == "worst" {
         k = $2 " " $3; late[k] += $5; if ($7 + 0 > worst[k]) worst[k] = $7 + 0 }
       END { for (k in last) print k " dropped " last[k]; if (length(last) == 0) print "the stand-in dropped nothing"
             for (k in late) print k " delivered " late[k] " late, the worst by " worst[k] " ms" }' \
    "$R/log/board.log" 2>/dev/null | sort
}

tsreport_zero_rates() {
  local zero
  zero="$(tsreport -timing "$1" 2>&1 | grep -cE ' byterate +0$' || true)"
  echo "${1##*/}: tsreport: $zero PCR intervals at a byte rate of 0"
  [ "$zero" -eq 0 ]
}

srt_capture() {
  local file="$1" port="$2" seconds="$3" end=$((SECONDS + $3 + 10)) cap
  "${enter[@]}" python3 "$src/tests/e2e/tscheck.py" capture 127.0.0.1 10009 "$((seconds + 12))" "$file" &
  cap=$!
  while [ "$SECONDS" -lt "$end" ]; do
    "${enter[@]}" timeout "$seconds" srt-live-transmit -q -a no "srt://127.0.0.1:$port?mode=caller" \
      udp://127.0.0.1:10009 2>/dev/null || true
    [ -s "$file" ] && break
    sleep 0.2
  done
  kill -TERM "$cap" 2>/dev/null || true
  wait "$cap" || true
  [ -s "$file" ]
}

board_run() {
  "$src/tools/simboard" init "$R" >/dev/null
  board_start "$@"
}

board_start() {
  "$@" "$src/tools/simboard" run "$R" -- "$app" "${app_args[@]}" > "$R/app.out" 2>&1 &
  pid=$!
  enter=(nsenter -n -t "$pid")
  [ "$(id -u)" -eq 0 ] || enter=(nsenter -U --preserve-credentials -n -t "$pid")
}

board_wipe() {
  flash_release "$R"
  rm -rf "$R"
  mkdir -p "$R"
  flash_mount "$R"
}

board_stop() {
  local status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  pid=""
  return "$status"
}
