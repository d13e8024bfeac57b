#!/usr/bin/env bash
# Capture saved -> its share link on the clipboard: the app signed in at the
# stand-in service (loopback) with copy and upload after capture on, on the test
# desktop (with PulseAudio, so the shutter sound really plays). Usage:
# bench/capture-link.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-9}"
for bin in "$build/pixtrove" "$build/tools/pixtrove-standin-service"; do
  [ -x "$bin" ] || { echo "missing $bin: build first" >&2; exit 2; }
done
[ -d "$here/tests/e2e/node_modules/ws" ] || (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)

envdir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-env.XXXXXX")"
trap '"$here/scripts/test-env" stop "$envdir"; rm -rf "$envdir"' EXIT
"$here/scripts/test-env" start "$envdir" >/dev/null
# shellcheck disable=SC1091
source "$envdir/env"
PIXTROVE_BIN="$build/pixtrove" PIXTROVE_STANDIN_BIN="$build/tools/pixtrove-standin-service" \
  node "$here/bench/capture-link.mjs" "$runs"
