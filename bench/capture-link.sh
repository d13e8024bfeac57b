#!/usr/bin/env bash
# Capture saved -> its share link on the clipboard: the app signed in at the
# stand-in service (loopback) with copy and upload after capture on, on the test
# desktop (with PulseAudio, so the shutter sound really plays). Usage:
# bench/capture-link.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
exec "$here/bench/lib/run-node-bench.sh" "${1:-$here/build}" capture-link.mjs "${2:-9}"
