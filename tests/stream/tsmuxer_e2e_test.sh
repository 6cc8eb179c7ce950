#!/usr/bin/env bash
# Runs the channel output end-to-end tests inside a fresh simulated board's
# network namespace (multicast routed on lo, fixed ports free).
set -euo pipefail
bin="$1"
src="${ORV_SOURCE_DIR:?}"
R="$(mktemp -d /tmp/orv-tsmuxer-e2e-XXXXXX)"
trap 'rm -rf "$R"' EXIT
"$src/tools/simboard" init "$R" >/dev/null
shift
"$src/tools/simboard" run "$R" -- "$bin" "$@"
