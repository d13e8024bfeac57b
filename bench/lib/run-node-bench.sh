#!/usr/bin/env bash
# Runs a Node benchmark of bench/ against a build, on a private test desktop of its
# own (display, bus, sound server), with the app and the stand-in service of that build.
# Usage: bench/lib/run-node-bench.sh BUILD_DIR SCRIPT.mjs [ARGS...]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
script="$2"
shift 2
[ -x "$build/pixtrove" ] || { echo "missing $build/pixtrove: build first" >&2; exit 2; }
[ -d "$here/tests/e2e/node_modules/ws" ] || (cd "$here/tests/e2e" && npm ci --no-audit --no-fund --silent)

envdir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-env.XXXXXX")"
trap '"$here/scripts/test-env" stop "$envdir"; rm -rf "$envdir"' EXIT
"$here/scripts/test-env" start "$envdir" >/dev/null
# shellcheck disable=SC1091
source "$envdir/env"
PIXTROVE_SOURCE_DIR="$here" PIXTROVE_BIN="$build/pixtrove" PIXTROVE_STANDIN_BIN="$build/tools/pixtrove-standin-service" \
  NODE_PATH="$here/tests/e2e/node_modules" node "$here/bench/$script" "$@"
