#!/usr/bin/env bash
# Start-up benchmark: time to the main page's load event, time to the window shown
# and memory (PSS of the whole process tree), each against a minimal Qt WebEngine
# window, for the app started as a new user and with a stored session. Usage: bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-5}"
for bin in "$build/pixtrove" "$build/bench/bench_minimal_webengine" "$build/bench/bench_window_shown"; do
  [ -x "$bin" ] || { echo "missing $bin: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
done
[ -d "$here/tests/e2e/node_modules/ws" ] || (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)

envdir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-env.XXXXXX")"
trap '"$here/scripts/test-env" stop "$envdir"; rm -rf "$envdir"' EXIT
"$here/scripts/test-env" start "$envdir" >/dev/null
# shellcheck disable=SC1091
source "$envdir/env"
PIXTROVE_BIN="$build/pixtrove" PIXTROVE_STANDIN_BIN="$build/tools/pixtrove-standin-service" \
  NODE_PATH="$here/tests/e2e/node_modules" node "$here/bench/startup.mjs" \
  "$build/pixtrove" "$build/bench/bench_minimal_webengine" "$build/bench/bench_window_shown" "$runs"
