#!/usr/bin/env bash
# A quick command and the memory while the app waits on the outside, then a long storm (see README.md).
# Usage: bench/waits.sh [BUILD_DIR] [RUNS] [STORM_MS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-200}"
storm_ms="${3:-120000}"
[ -x "$build/pixtrove" ] || { echo "missing $build/pixtrove: build first" >&2; exit 2; }
[ -d "$here/tests/e2e/node_modules/ws" ] || (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)

envdir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-env.XXXXXX")"
trap '"$here/scripts/test-env" stop "$envdir"; rm -rf "$envdir"' EXIT
"$here/scripts/test-env" start "$envdir" >/dev/null
# shellcheck disable=SC1091
source "$envdir/env"
PIXTROVE_SOURCE_DIR="$here" PIXTROVE_BIN="$build/pixtrove" PIXTROVE_STANDIN_BIN="$build/tools/pixtrove-standin-service" NODE_PATH="$here/tests/e2e/node_modules" node "$here/bench/waits.mjs" "$runs" "$storm_ms"
