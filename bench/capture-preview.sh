#!/usr/bin/env bash
# A region capture completed -> its preview on screen, RUNS captures in one run of the
# real app on the test desktop (PulseAudio with null sinks, so the shutter really
# plays), signed in at the stand-in service. The app and the desktop run on the cores
# in PIXTROVE_BENCH_CPUS (default 0-3).
# Usage: bench/capture-preview.sh [BUILD_DIR] [RUNS] [GAP_MS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build-bench}" && pwd)"
[ -x "$build/bench/bench_window_maps" ] || {
  echo "missing $build/bench/bench_window_maps: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
exec taskset -c "${PIXTROVE_BENCH_CPUS:-0-3}" "$here/bench/lib/run-node-bench.sh" "$build" capture-preview.mjs \
  "$build/bench/bench_window_maps" "${2:-16}" "${3:-3000}"
