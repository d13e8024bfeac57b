#!/usr/bin/env bash
# Start-up benchmark: time to the main page's load event, time to the window shown
# and memory (PSS of the whole process tree), each against a minimal Qt WebEngine
# window, for the app started as a new user and with a stored session. Usage: bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
for bin in "$build/bench/bench_minimal_webengine" "$build/bench/bench_window_shown"; do
  [ -x "$bin" ] || { echo "missing $bin: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
done
"$here/bench/lib/run-node-bench.sh" "$build" startup.mjs \
  "$build/pixtrove" "$build/bench/bench_minimal_webengine" "$build/bench/bench_window_shown" "${2:-5}"
