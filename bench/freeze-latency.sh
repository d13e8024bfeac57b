#!/usr/bin/env bash
# Freeze latency at 1920x1080 and 3840x2160, each on a private Xvfb of that size with
# the known test picture painted over it: (a) and (b) from bench_freeze_latency, then
# the whole road with the app signed in at the stand-in service and, in the same run
# on the same desktop, `flameshot gui` (its daemon started beforehand), under openbox
# with a session bus and a compositor (so a window counts only once it is painted).
# From the shortcut pressed through XTEST (Flameshot: from its start): the new frozen
# picture painted at every probe; a drag accepted (the first window mapped, from
# which on its input is kept); the overlay whole (the app: its toolbar painted;
# Flameshot's window is whole with its picture). Also the app's whole-tree memory
# after ten openings against idle. Prints the medians, app/Flameshot and the load.
# Usage: bench/freeze-latency.sh [BUILD_DIR] [RUNS (>= 7, default 9)] [SIZES (default "1920x1080 3840x2160")]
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
  local size="$1" dir pids=()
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
  xcompmgr >"$dir/xcompmgr.log" 2>&1 &
  pids+=($!)
  # Probes spread over the monitor, clear of the app's toolbar (top centre) and of
  # Flameshot's help text (centre).
  local w="${size%x*}" h="${size#*x}" probes app_out flame_out
  probes=(20,20 "$((w - 20)),20" "20,$((h - 20))" "$((w - 20)),$((h - 20))" "$((w / 4)),$((h / 2))"
    "$((3 * w / 4)),$((h / 2))" "$((w / 2)),$((h - 40))" "$((w / 8)),$((h / 5))")
  app_out="$(QT_QPA_PLATFORM=xcb node "$here/bench/freeze-latency.mjs" "$build/pixtrove" \
    "$build/bench/bench_freeze_latency_press" "$runs" "$dir/painter-in" "${probes[@]}" || true)"
  echo "$app_out" | grep -v '^app median'
  app_of() { echo "$app_out" | awk -v k="$1" '$1 == "app" && $2 == "median" && $3 == k { print $4 }'; }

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
  flame_of() { echo "$flame_out" | awk -v k="$1" '$1 == "median" && $2 == k { print $3 }'; }
  echo "  ${size}, medians of $runs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  compare "picture painted everywhere" "$(app_of picture)" "$(flame_of picture)" 0.3
  compare "drag accepted (window mapped)" "$(app_of mapped)" "$(flame_of mapped)" 0.3
  compare "overlay whole (app: toolbar painted)" "$(app_of toolbar)" "$(flame_of picture)" 0.5
  printf '    %-40s app %8s ms (page input live; earlier input is kept and replayed)\n' "" "$(app_of live)"

  exec 4>&-
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}

# One line: app and Flameshot medians, their ratio against the target.
compare() {
  local what="$1" app="$2" flame="$3" target="$4"
  if [ -n "$app" ] && [ -n "$flame" ] && [ "$app" != "nan" ] && [ "$flame" != "-1.0" ]; then
    awk -v w="$what" -v a="$app" -v f="$flame" -v t="$target" 'BEGIN {
      r = a / f
      printf "    %-40s app %8.1f ms  flameshot %8.1f ms  app/flameshot %5.2f  target <= %.1f: %s\n", w, a, f, r, t, (r <= t ? "met" : "MISSED")
    }'
  else
    printf '    %-40s app %8s ms  flameshot %8s ms\n' "$what" "${app:-?}" "${flame:-?}"
  fi
}

for size in $sizes; do
  run_at "$size"
done
