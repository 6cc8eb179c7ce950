#!/usr/bin/env bash
# Runs the program under strace on a fresh board and fails if its own process
# writes, creates or removes anything outside the board root, opens a device
# node outside it, runs anything but the board's stand-in tools, or issues a
# request on a network interface.
set -euo pipefail
app="$1"
src="${ORV_SOURCE_DIR:?}"
R="$(mktemp -d /tmp/orv-strace-XXXXXX)"
trap 'rm -rf "$R"' EXIT
"$src/tools/simboard" init "$R" >/dev/null
trace="$R/trace.txt"
"$src/tools/simboard" run "$R" -- strace -f -qq -s 256 -o "$trace" \
  -e trace=clone,clone3,fork,vfork,open,openat,creat,mkdir,mkdirat,unlink,unlinkat,rmdir,rename,renameat,renameat2,link,linkat,symlink,symlinkat,truncate,chmod,fchmodat,chown,fchownat,execve,ioctl \
  "$app" &
pid=$!
sleep "${ORV_STRACE_SECONDS:-6}"
# strace itself blocks fatal signals while it runs a program: stop the program
# (strace is the program simboard run started)
pkill -TERM -P "$(cat "$R/run/program.pid")" || true
wait "$pid" || true
python3 "$src/tests/e2e/check_trace.py" "$trace" "$R" "$(readlink -f "$app")"
