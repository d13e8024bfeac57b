#!/usr/bin/env bash
# The app's memory through a hostile web service's answers against idle + 64 MiB (see README.md).
# Usage: bench/cloud-hostile-memory.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
[ -x "$build/pixtrove" ] || { echo "missing $build/pixtrove: build first" >&2; exit 2; }
[ -d "$here/tests/e2e/node_modules/ws" ] || (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)

envdir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-env.XXXXXX")"
trap '"$here/scripts/test-env" stop "$envdir"; rm -rf "$envdir"' EXIT
"$here/scripts/test-env" start "$envdir" >/dev/null
# shellcheck disable=SC1091
source "$envdir/env"
uptime
PIXTROVE_BIN="$build/pixtrove" PIXTROVE_STANDIN_BIN="$build/tools/pixtrove-standin-service" NODE_PATH="$here/tests/e2e/node_modules" node "$here/bench/cloud-hostile-memory.mjs"
