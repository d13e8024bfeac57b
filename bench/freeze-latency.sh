#!/usr/bin/env bash
# Freeze latency at 1920x1080 and 3840x2160, each on a private Xvfb of that size with
# the known test picture painted over it: (a) and (b) from bench_freeze_latency, then
# the whole road (shortcut pressed through XTEST -> the new frozen desktop on screen at
# every probe) with the app signed in at the stand-in service, and in the same run
# `flameshot gui` (its daemon started beforehand) timed the same way, under openbox
# with a session bus. Prints app, Flameshot and app/Flameshot.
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
# The reference tool (Debian's package).
if ! command -v flameshot >/dev/null; then
  if [ "$(id -u)" = 0 ]; then apt-get install -y flameshot; else sudo apt-get install -y flameshot; fi
fi
[ -d "$here/tests/e2e/node_modules/ws" ] || (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)
export PIXTROVE_STANDIN_BIN="$build/tools/pixtrove-standin-service"

run_at() {
  local size="$1" target="$2" dir pids=()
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
  "$build/bench/bench_freeze_latency" "$runs" || true

  mkdir -m 700 "$dir/runtime"
  export XDG_RUNTIME_DIR="$dir/runtime"
  local bus
  bus="$(dbus-daemon --session --fork --print-address=1 --print-pid=1)"
  export DBUS_SESSION_BUS_ADDRESS="$(echo "$bus" | sed -n 1p)"
  pids+=("$(echo "$bus" | sed -n 2p)")
  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  pids+=($!)
  # Probes spread over the monitor, clear of the app's toolbar (top centre) and of
  # Flameshot's help text (centre).
  local w="${size%x*}" h="${size#*x}" probes app_out app flame_out flame
  probes=(20,20 "$((w - 20)),20" "20,$((h - 20))" "$((w - 20)),$((h - 20))" "$((w / 4)),$((h / 2))"
    "$((3 * w / 4)),$((h / 2))" "$((w / 2)),$((h - 40))" "$((w / 8)),$((h / 5))")
  app_out="$(QT_QPA_PLATFORM=xcb node "$here/bench/freeze-latency.mjs" "$build/pixtrove" \
    "$build/bench/bench_freeze_latency_press" "$runs" "$dir/painter-in" "${probes[@]}" || true)"
  echo "$app_out" | grep -v '^app median'
  app="$(echo "$app_out" | awk '/^app median/ { print $3 }')"

  # Flameshot with a configuration of its own: no help text, tray or notifications.
  mkdir -p "$dir/flameshot-config/flameshot"
  printf '[General]\nshowHelp=false\nshowStartupLaunchMessage=false\nshowDesktopNotification=false\ndisabledTrayIcon=true\nshowSidePanelButton=false\n' \
    >"$dir/flameshot-config/flameshot/flameshot.ini"
  XDG_CONFIG_HOME="$dir/flameshot-config" flameshot >"$dir/flameshot.log" 2>&1 &
  pids+=($!)
  sleep 3
  flame_out="$(XDG_CONFIG_HOME="$dir/flameshot-config" "$build/bench/bench_freeze_latency_press" "$runs" flameshot \
    "${probes[@]}" || true)"
  echo "$flame_out" | grep '^run' | sed 's/^/    flameshot /'
  flame="$(echo "$flame_out" | awk '/^median/ { print $2 }')"
  printf '  app: press -> new frozen desktop at every probe    %8s ms\n' "${app:-?}"
  printf '  flameshot gui: start -> frozen desktop at every probe %6s ms\n' "${flame:-?}"
  if [ -n "$app" ] && [ -n "$flame" ]; then
    awk -v a="$app" -v f="$flame" -v t="$target" \
      'BEGIN { r = a / f; printf "  app/flameshot                                      %8.2f   target <= %.1f: %s\n", r, t, (r <= t ? "met" : "MISSED") }'
  fi

  exec 4>&-
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}

# The target: at most half of Flameshot's time at every size.
for size in $sizes; do
  run_at "$size" 0.5
done
