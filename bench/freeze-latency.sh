#!/usr/bin/env bash
# Freeze latency at 1920x1080 and 3840x2160, each on a private Xvfb of that size with
# the known test picture painted over it. Usage: bench/freeze-latency.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build-bench}" && pwd)"
runs="${2:-9}"
for bin in "$build/bench/bench_freeze_latency" "$build/tools/pixtrove-test-pattern"; do
  [ -x "$bin" ] || { echo "missing $bin: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
done

run_at() {
  local size="$1" target="$2" dir xvfb painter
  dir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-freeze.XXXXXX")"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -noreset -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$dir/display")"
  mkfifo "$dir/painter-in"
  "$build/tools/pixtrove-test-pattern" <"$dir/painter-in" >"$dir/painter-out" &
  painter=$!
  exec 4>"$dir/painter-in"
  for _ in $(seq 100); do grep -q ready "$dir/painter-out" 2>/dev/null && break; sleep 0.05; done
  "$build/bench/bench_freeze_latency" "$runs" "$target" || true
  exec 4>&-
  kill "$painter" 2>/dev/null || true
  wait "$painter" 2>/dev/null || true
  kill "$xvfb"
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$dir"
}

run_at 1920x1080 1.0
run_at 3840x2160 0.5
echo "Not measured here: XTEST press -> overlay mapped and painted (needs the overlay page and a signed-in start)."
