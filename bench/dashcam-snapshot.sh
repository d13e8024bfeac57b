#!/usr/bin/env bash
# Dashcam snapshot: the app's export against the concat, normalise, probe and
# `-sseof` re-encode chain, on one ring of 1280x720 dashcam segments (the default 720p), for a 30-s
# and a 5-minute clip. Usage: bench/dashcam-snapshot.sh [BUILD_DIR] [WIDTH HEIGHT]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
bench="$build/bench/bench_dashcam_snapshot"
[ -x "$bench" ] || { echo "missing $bench: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
dir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-dashcam.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$dir" "${2:-1280}" "${3:-720}"
