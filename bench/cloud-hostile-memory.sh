#!/usr/bin/env bash
# The app's memory through a hostile web service's answers against idle + 64 MiB (see README.md).
# Usage: bench/cloud-hostile-memory.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
uptime
"$here/bench/lib/run-node-bench.sh" "${1:-$here/build}" cloud-hostile-memory.mjs
