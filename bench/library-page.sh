#!/usr/bin/env bash
# The library page's figures against their same-run references (see README.md).
# Usage: bench/library-page.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/bench/lib/run-node-bench.sh" "${1:-$here/build}" library-page.mjs "${2:-30}"
