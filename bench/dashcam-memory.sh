#!/usr/bin/env bash
# Dashcam memory: the app runs a 5-minute ring at the dashcam's defaults for MINUTES
# (default 6) with sound off, then again with sound on, and its resident memory growth
# is set against the ring bytes that `video_dashcam_cache_stats` reports.
# Usage: bench/dashcam-memory.sh [BUILD_DIR] [MINUTES]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
minutes="${2:-6}"
for bin in "$build/pixtrove" "$build/tools/pixtrove-standin-service"; do
  [ -x "$bin" ] || { echo "missing $bin: build first" >&2; exit 2; }
done
[ -d "$here/tests/e2e/node_modules/ws" ] || (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)

envdir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-env.XXXXXX")"
trap '"$here/scripts/test-env" stop "$envdir"; rm -rf "$envdir"' EXIT
"$here/scripts/test-env" start "$envdir" >/dev/null
# shellcheck disable=SC1091
source "$envdir/env"
PIXTROVE_BIN="$build/pixtrove" PIXTROVE_STANDIN_BIN="$build/tools/pixtrove-standin-service" PIXTROVE_SOURCE_DIR="$here" NODE_PATH="$here/tests/e2e/node_modules" \
  node "$here/bench/dashcam-memory.mjs" "$minutes"
