#!/usr/bin/env bash
# Dashcam memory: for each ring length (seconds; default "30 300", e.g. "30 300 1800"),
# the app runs a dashcam of that length at 1080p30 (a private 1920x1080 Xvfb, the
# dashcam's default bit rate) for the length and 20 s more, sound off and then on (a
# tone playing), and the growth of its whole process tree (the app, its web
# processes, its FFmpeg) is set against the encoded bytes the ring holds: PSS, which
# splits shared library pages among the processes that map them, with RSS beside it. The peer,
# `ffmpeg -f x11grab -f pulse` writing the same segments to disk, runs just as long.
# Usage: bench/dashcam-memory.sh [BUILD_DIR] [SECONDS...]
# (PIXTROVE_BENCH_SOUND=on or off runs one of the two, PIXTROVE_BENCH_PEER=0 no peer)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
shift || true
lengths="${*:-30 300}"
for bin in "$build/pixtrove" "$build/tools/pixtrove-standin-service"; do
  [ -x "$bin" ] || { echo "missing $bin: build first" >&2; exit 2; }
done
[ -d "$here/tests/e2e/node_modules/ws" ] || (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)

envdir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-env.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$here/scripts/test-env" stop "$envdir"
  rm -rf "$envdir"
}
trap cleanup EXIT
"$here/scripts/test-env" start "$envdir" >/dev/null
# shellcheck disable=SC1091
source "$envdir/env"
# A 1080p screen of its own: the test desktop's monitors are smaller.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$envdir/display1080" >"$envdir/xvfb1080.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$envdir/display1080" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$envdir/display1080")"
if [ -x "$build/bench/bench_recording" ]; then
  "$build/bench/bench_recording" mover 1920 1080 &
  pids+=($!)
fi
mkfifo "$envdir/tone"
# The tone comes from a plain script, not from an FFmpeg: a second FFmpeg would share
# its library pages with the app's and halve what they count in the app's tree.
python3 -c '
import math, sys
second = b"".join(int(8000 * math.sin(2 * math.pi * 440 * i / 48000)).to_bytes(2, "little", signed=True) * 2
                  for i in range(48000))
while True:
    sys.stdout.buffer.write(second)
' >"$envdir/tone" 2>/dev/null &
pids+=($!)
pacat --latency-msec=20 --rate=48000 --channels=2 --format=s16le -d speakers "$envdir/tone" &
pids+=($!)
PIXTROVE_BIN="$build/pixtrove" PIXTROVE_STANDIN_BIN="$build/tools/pixtrove-standin-service" PIXTROVE_SOURCE_DIR="$here" NODE_PATH="$here/tests/e2e/node_modules" \
  node "$here/bench/dashcam-memory.mjs" $lengths
