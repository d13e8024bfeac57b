#!/usr/bin/env bash
# A quick command and the memory while the app waits on the outside, then a long storm (see README.md).
# Usage: bench/waits.sh [BUILD_DIR] [RUNS] [STORM_MS] [STORMS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
exec "$here/bench/lib/run-node-bench.sh" "${1:-$here/build}" waits.mjs "${2:-200}" "${3:-120000}" "${4:-1}"
