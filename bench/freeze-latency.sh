#!/usr/bin/env bash
# Freeze latency at 1920x1080 and 3840x2160, each on a private Xvfb of that size with
# the known test picture painted over it: (a) and (b) from bench_freeze_latency, then
# the whole road with the app signed in at the stand-in service beside Flameshot, on
# two desktops: openbox with a session bus and a compositor (xcompmgr: a window
# counts only once it is painted), and the same without a compositor. Flameshot is
# started as its users start it: `flameshot gui` from a key binding of the window
# manager (Ctrl+Alt+P in a private rc.xml), with its daemon running, its runs
# alternating with the app's; then the same key without the daemon.
# From the shortcut pressed through XTEST: the new frozen picture painted at every
# probe; a drag accepted (the first window mapped, from which on its input is kept);
# the overlay whole (the app: its toolbar painted; Flameshot's window is whole with
# its picture). Also the app's whole-tree memory after ten openings against idle,
# then at rest.
# Prints the medians, app/Flameshot (against the faster of its two starts) and the
# load. Everything runs on the cores in PIXTROVE_BENCH_CPUS (default 0-3).
# Usage: bench/freeze-latency.sh [BUILD_DIR] [RUNS (>= 7, default 9)] [SIZES (default "1920x1080 3840x2160")]
#        [DESKTOPS (default "compositor plain")]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-9}"
sizes="${3:-1920x1080 3840x2160}"
desktops="${4:-compositor plain}"
cpus="${PIXTROVE_BENCH_CPUS:-0-3}"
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

# openbox's own configuration with one key binding more: Ctrl+Alt+P starts
# `flameshot gui` on Flameshot's configuration.
openbox_rc() {  # DIR
  local bind
  bind="<keybind key=\"C-A-p\"><action name=\"Execute\"><command>env XDG_CONFIG_HOME=$1/flameshot-config flameshot gui</command></action></keybind>"
  sed "s|<keyboard>|<keyboard>$bind|" /etc/xdg/openbox/rc.xml >"$1/rc.xml"
}

run_at() {
  local size="$1" desktop="$2" dir pids=()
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
  [ "$desktop" = compositor ] && taskset -c "$cpus" "$build/bench/bench_freeze_latency" "$runs" || true

  mkdir -m 700 "$dir/runtime"
  export XDG_RUNTIME_DIR="$dir/runtime"
  local bus
  bus="$(dbus-daemon --session --fork --print-address=1 --print-pid=1)"
  export DBUS_SESSION_BUS_ADDRESS="$(echo "$bus" | sed -n 1p)"
  pids+=("$(echo "$bus" | sed -n 2p)")
  # Flameshot with a configuration of its own: no help text, tray or notifications.
  mkdir -p "$dir/flameshot-config/flameshot"
  printf '[General]\nshowHelp=false\nshowStartupLaunchMessage=false\nshowDesktopNotification=false\ndisabledTrayIcon=true\nshowSidePanelButton=false\n' \
    >"$dir/flameshot-config/flameshot/flameshot.ini"
  openbox_rc "$dir"
  taskset -c "$cpus" openbox --sm-disable --config-file "$dir/rc.xml" >"$dir/openbox.log" 2>&1 &
  pids+=($!)
  if [ "$desktop" = compositor ]; then
    taskset -c "$cpus" xcompmgr >"$dir/xcompmgr.log" 2>&1 &
    pids+=($!)
  fi
  # Flameshot's daemon, as its users keep it running; its key-bound runs alternate with the app's.
  XDG_CONFIG_HOME="$dir/flameshot-config" taskset -c "$cpus" flameshot >"$dir/flameshot.log" 2>&1 &
  local daemon=$!
  sleep 3
  # Probes spread over the monitor, clear of the app's toolbar (top centre) and of
  # Flameshot's help text (centre).
  local w="${size%x*}" h="${size#*x}" probes app_out flame_out
  probes=(20,20 "$((w - 20)),20" "20,$((h - 20))" "$((w - 20)),$((h - 20))" "$((w / 4)),$((h / 2))"
    "$((3 * w / 4)),$((h / 2))" "$((w / 2)),$((h - 40))" "$((w / 8)),$((h / 5))")
  echo "== ${size}, $([ "$desktop" = compositor ] && echo "with a compositor (xcompmgr)" || echo "no compositor") =="
  app_out="$(QT_QPA_PLATFORM=xcb taskset -c "$cpus" node "$here/bench/freeze-latency.mjs" "$build/pixtrove" \
    "$build/bench/bench_freeze_latency_press" "$runs" "$dir/painter-in" --peer=flameshot-key "${probes[@]}" || true)"
  local load_daemon
  load_daemon="$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$app_out" | grep -v ' median '
  app_of() { echo "$app_out" | awk -v w="$1" -v k="$2" '$1 == w && $2 == "median" && $3 == k { print $4 }'; }
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  sleep 1
  # The same key with no daemon: each start is a fresh Flameshot.
  flame_out="$(taskset -c "$cpus" "$build/bench/bench_freeze_latency_press" "$runs" flameshot-key "${probes[@]}" || true)"
  echo "$flame_out" | grep '^run' | sed 's/^/    flameshot-key, no daemon: /'
  flame_of() { echo "$flame_out" | awk -v k="$1" '$1 == "median" && $2 == k { print $3 }'; }
  local fp fm
  fp="$(faster "$(app_of peer picture)" "$(flame_of picture)")"
  fm="$(faster "$(app_of peer mapped)" "$(flame_of mapped)")"
  echo "  ${size}, ${desktop}, medians of $runs, load: $load_daemon (app and Flameshot with its daemon)," \
    "$(cut -d' ' -f1-3 /proc/loadavg) (Flameshot without it)"
  printf '    %-40s flameshot %8s ms with its daemon, %8s ms without\n' "picture painted (key binding)" \
    "$(app_of peer picture)" "$(flame_of picture)"
  compare "picture painted everywhere" "$(app_of app picture)" "$fp" 0.3
  compare "drag accepted (window mapped)" "$(app_of app mapped)" "$fm" 0.3
  compare "overlay whole (app: toolbar painted)" "$(app_of app toolbar)" "$fp" 0.5
  printf '    %-40s app %8s ms (page input live; earlier input is kept and replayed)\n' "" "$(app_of app live)"

  exec 4>&-
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}

# The smaller of two medians that were measured (Flameshot's faster start).
faster() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    ok_a = (a != "" && a != "nan" && a + 0 >= 0); ok_b = (b != "" && b != "nan" && b + 0 >= 0)
    if (ok_a && ok_b) print (a + 0 < b + 0 ? a : b); else if (ok_a) print a; else if (ok_b) print b
  }'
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
  for desktop in $desktops; do
    run_at "$size" "$desktop"
  done
done
