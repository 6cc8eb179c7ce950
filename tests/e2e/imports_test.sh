#!/usr/bin/env bash
# Fails when a library other than the board's imports ioctl, system, popen or reboot.
set -euo pipefail
bad=0
for lib in "$@"; do
  hits=$(nm -u --format=posix "$lib" 2>/dev/null | awk '{print $1}' | grep -xE 'ioctl|system|popen|reboot' | sort -u || true)
  if [ -n "$hits" ]; then
    echo "FAIL: $(basename "$lib") imports: $hits"
    bad=1
  fi
done
[ $bad -eq 0 ] && echo "no library outside the board imports ioctl, system, popen or reboot"
exit $bad
