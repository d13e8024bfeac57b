#!/usr/bin/env bash
# Screen recording, app against `ffmpeg -f x11grab -f pulse`, at 1920x1080 and
# 3840x2160, each on a private Xvfb with moving content and a tone playing into a
# null sink of a private PulseAudio; then the same again with everything (X server,
# sound server, content, tone, recorders) pinned to two cores (0,1, or
# $PIXTROVE_BENCH_TWO_CORES, e.g. "6,7"). $PIXTROVE_BENCH_SIZES picks the screen sizes
# (default "1920x1080 3840x2160"). Usage: bench/recording.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
bench="$build/bench/bench_recording"
[ -x "$bench" ] || { echo "missing $bench: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }

run_at() {  # size, cpu list or ""
  local size="$1" cpus="$2" dir pids=() pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  dir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-recording.XXXXXX")"
  "${pin[@]}" Xvfb -displayfd 3 -screen 0 "${size}x24" -noreset -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  local xpid=$!
  pids+=("$xpid")
  for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(cat "$dir/display")"
  export PULSE_RUNTIME_PATH="$dir/pulse" XDG_RUNTIME_DIR="$dir/pulse"
  mkdir -m 700 -p "$PULSE_RUNTIME_PATH"
  "${pin[@]}" pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n --use-pid-file=yes \
    -L module-native-protocol-unix -L "module-null-sink sink_name=speakers rate=48000" >"$dir/pulse.log" 2>&1
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pids+=("$(cat "$PULSE_RUNTIME_PATH/pid")")
  pactl set-default-sink speakers
  mkfifo "$dir/tone"
  "${pin[@]}" ffmpeg -v error -nostdin -re -f lavfi -i "sine=frequency=440:sample_rate=48000" -f s16le -ac 2 -y "$dir/tone" 2>/dev/null &
  pids+=($!)
  "${pin[@]}" pacat --latency-msec=20 --rate=48000 --channels=2 --format=s16le -d speakers "$dir/tone" &
  pids+=($!)
  "${pin[@]}" "$bench" mover "${size%x*}" "${size#*x}" &
  pids+=($!)
  sleep 1
  echo "== ${size}${cpus:+ on cores $cpus}"
  "${pin[@]}" "$bench" run "${size%x*}" "${size#*x}" "$xpid" ${cpus:+pinned} || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}

sizes="${PIXTROVE_BENCH_SIZES:-1920x1080 3840x2160}"
for size in $sizes; do run_at "$size" ""; done
for size in $sizes; do run_at "$size" "${PIXTROVE_BENCH_TWO_CORES:-0,1}"; done
