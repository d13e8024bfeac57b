#!/usr/bin/env bash
# Video stills of the library against ffmpeg, from one run (see README.md).
# Usage: bench/video-stills.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/bench/lib/run-node-bench.sh" "${1:-$here/build}" video-stills.mjs "${2:-15}"
