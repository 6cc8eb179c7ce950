#!/bin/sh
# Stand-in for the board's start-up script: records the HTTP port it is given.
root="$(cd "$(dirname "$0")/.." && pwd)"
printf '%s\n' "$*" > "$root/state/runsh.args"
printf '%s run.sh start %s\n' "$(date +%s%3N)" "$*" >> "$root/log/board.log"
exit 0
