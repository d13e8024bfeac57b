#!/usr/bin/env bash
# Monitor picker: hotkey -> picker painted and a click on Save -> file written in the
# real app, signed in at the stand-in service, on a private Xvfb with two 1920x1080
# monitors, then two 3840x2160 monitors, the known picture painted over both under
# every window. Beside them, from the same run: `flameshot full` (installed here when
# missing), the plain limits (bench_monitor_picker_limit) and the region overlay's
# hotkey -> painted overlay. Files count once they are whole PNGs (Flameshot's too,
# not its exit). Everything runs on the cores in PIXTROVE_BENCH_CPUS (default 0-3).
# Usage: bench/monitor-picker.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if ! command -v flameshot >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends flameshot
fi
build="$(cd "${1:-$here/build-bench}" && pwd)"
runs="${2:-7}"
cpus="${PIXTROVE_BENCH_CPUS:-0-3}"
for bin in "$build/pixtrove" "$build/bench/bench_monitor_picker_limit" "$build/bench/bench_monitor_picker_press" \
           "$build/tools/pixtrove-test-pattern" \
           "$build/tools/pixtrove-standin-service"; do
  [ -x "$bin" ] || { echo "missing $bin: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
done
[ -d "$here/tests/e2e/node_modules/ws" ] || (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)

run_at() {  # monitor width, height
  local w="$1" h="$2" dir pids=()
  dir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-picker.XXXXXX")"
  Xvfb -displayfd 3 -screen 0 "$((w * 2))x${h}x24" -noreset -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$dir/display")"
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
  xrandr --setmonitor A "$w/500x$h/300+0+0" screen
  xrandr --setmonitor B "$w/500x$h/300+$w+0" none
  mkdir -m 700 "$dir/runtime"
  export XDG_RUNTIME_DIR="$dir/runtime"
  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  pids+=($!)
  mkfifo "$dir/painter-in"
  "$build/tools/pixtrove-test-pattern" <"$dir/painter-in" >"$dir/painter-out" &
  pids+=($!)
  exec 4>"$dir/painter-in"
  for _ in $(seq 100); do grep -q ready "$dir/painter-out" 2>/dev/null && break; sleep 0.05; done
  # Below every window, so the picker really covers it and leaves it uncovered.
  echo lower >&4
  for _ in $(seq 100); do [ "$(grep -c ready "$dir/painter-out")" -ge 2 ] && break; sleep 0.05; done

  echo "== two monitors of ${w}x${h} =="
  limits="$(taskset -c "$cpus" "$build/bench/bench_monitor_picker_limit" "$runs")"
  PIXTROVE_BIN="$build/pixtrove" PIXTROVE_STANDIN_BIN="$build/tools/pixtrove-standin-service" \
    NODE_PATH="$here/tests/e2e/node_modules" taskset -c "$cpus" dbus-run-session -- node "$here/bench/monitor-picker.mjs" "$runs" "$limits" \
    "$build/bench/bench_monitor_picker_press" || true
  exec 4>&-
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
  rm -rf "$dir"
}

run_at 1920 1080
run_at 3840 2160
