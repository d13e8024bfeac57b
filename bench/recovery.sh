#!/usr/bin/env bash
# Recovery at start with ten stale recording work folders, beside the same work by a
# loop of plain FFmpeg commands. Usage: bench/recovery.sh [BUILD_DIR] [FOLDERS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
bench="$build/bench/bench_recovery"
[ -x "$bench" ] || { echo "missing $bench: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
dir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-recovery.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$dir" "${2:-10}"
