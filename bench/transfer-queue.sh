#!/usr/bin/env bash
# The app with a thousand transfers waiting against a trickling service, beside idle:
# threads, whole-tree memory, a quick command and the region shortcut (see README.md).
# Usage: bench/transfer-queue.sh [BUILD_DIR] [RUNS (settings_get calls, default 200)] [PRESSES (default 11)]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
exec "$here/bench/lib/run-node-bench.sh" "${1:-$here/build}" transfer-queue.mjs "${2:-200}" "${3:-11}"
