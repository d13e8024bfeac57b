#!/usr/bin/env bash
# Backup export and import of 500 screenshots and one large recording, against
# Info-ZIP's `zip -r` and `unzip` of the same files, with the memory each adds.
# $PIXTROVE_BENCH_VIDEO_MIB sets the recording's size (default 2048).
# Usage: bench/backup.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
bench="$build/bench/bench_backup"
[ -x "$bench" ] || { echo "missing $bench: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-backup.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/captures/2026-01-01" "$work/captures/2026-01-02"
# Screenshot-like pictures: flat areas, text-like detail and a moving part, as PNG.
ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v 250 "$work/captures/2026-01-01/shot-%03d.png"
ffmpeg -v error -nostdin -f lavfi -i "smptehdbars=size=1920x1080:rate=25,drawtext=text='%{n}':fontsize=96:x=100:y=100" \
  -frames:v 250 "$work/captures/2026-01-02/shot-%03d.png" 2>/dev/null \
  || ffmpeg -v error -nostdin -f lavfi -i "smptehdbars=size=1920x1080:rate=25" -frames:v 250 "$work/captures/2026-01-02/shot-%03d.png"
# A recording that does not compress further, cut at the size asked for.
size=$(( ${PIXTROVE_BENCH_VIDEO_MIB:-2048} * 1048576 ))
ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=1920x1080:rate=30,noise=alls=60:allf=t" \
  -c:v libx264 -preset ultrafast -crf 0 -fs "$size" "$work/captures/2026-01-02/recording.mp4"
cd "$work/captures"
"$bench" "$work/captures" "$work/run"
