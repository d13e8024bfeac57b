#!/usr/bin/env bash
# Freeze latency at 1920x1080 and 3840x2160, each on a private Xvfb of that size with
# the known test picture painted over it: (a) and (b) from bench_freeze_latency, then
# the whole road (shortcut pressed through XTEST -> overlay painted) with the app
# signed in at the stand-in service, under openbox with a session bus.
# Usage: bench/freeze-latency.sh [BUILD_DIR] [RUNS] [SIZES (default "1920x1080 3840x2160")]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-9}"
sizes="${3:-1920x1080 3840x2160}"
for bin in "$build/bench/bench_freeze_latency" "$build/bench/bench_freeze_latency_press" "$build/pixtrove" \
  "$build/tools/pixtrove-test-pattern" "$build/tools/pixtrove-standin-service"; do
  [ -x "$bin" ] || { echo "missing $bin: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
done
[ -d "$here/tests/e2e/node_modules/ws" ] || (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)
export PIXTROVE_STANDIN_BIN="$build/tools/pixtrove-standin-service"

run_at() {
  local size="$1" target="$2" dir pids=() parts reference
  dir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-freeze.XXXXXX")"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -noreset -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$dir/display")"
  mkfifo "$dir/painter-in"
  "$build/tools/pixtrove-test-pattern" <"$dir/painter-in" >"$dir/painter-out" &
  pids+=($!)
  exec 4>"$dir/painter-in"
  for _ in $(seq 100); do grep -q ready "$dir/painter-out" 2>/dev/null && break; sleep 0.05; done
  parts="$("$build/bench/bench_freeze_latency" "$runs" "$target" || true)"
  echo "$parts"
  reference="$(echo "$parts" | awk '/^  \(b\)/ { print $(NF-1); exit }')"

  mkdir -m 700 "$dir/runtime"
  export XDG_RUNTIME_DIR="$dir/runtime"
  local bus
  bus="$(dbus-daemon --session --fork --print-address=1 --print-pid=1)"
  export DBUS_SESSION_BUS_ADDRESS="$(echo "$bus" | sed -n 1p)"
  pids+=("$(echo "$bus" | sed -n 2p)")
  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  pids+=($!)
  local x="${size%x*}"
  QT_QPA_PLATFORM=xcb node "$here/bench/freeze-latency.mjs" "$build/pixtrove" "$build/bench/bench_freeze_latency_press" \
    "$runs" "$((x / 2))" 16 "${reference:-0}" "$target" "$dir/painter-in" || true

  exec 4>&-
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}

# The targets: at most the reference at 1080p, at most half of it at 4K.
for size in $sizes; do
  case "$size" in
    3840x2160) run_at "$size" 0.5 ;;
    *) run_at "$size" 1.0 ;;
  esac
done
