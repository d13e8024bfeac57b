#!/usr/bin/env bash
# The update's road for one package of $PIXTROVE_BENCH_PACKAGE_MIB MiB (default 256)
# on loopback: download, verification and unpacking by the app's code against
# `curl -o`, `minisign -V` and `tar -xzf` run one after the other, and verification
# alone against `minisign -V`, for both signature forms. Prints medians of
# $PIXTROVE_BENCH_RUNS runs (default 3), the ratios, and the app's memory growth.
# Usage: bench/update-install.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
bench="$build/bench/bench_update_install"
standin="$build/tools/pixtrove-standin-service"
[ -x "$bench" ] || { echo "missing $bench: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
mib="${PIXTROVE_BENCH_PACKAGE_MIB:-256}"
runs="${PIXTROVE_BENCH_RUNS:-3}"

dir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-update.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

minisign -G -W -p "$dir/k.pub" -s "$dir/k.key" >/dev/null
top="$dir/stage/pixtrove-9.9.9"
mkdir -p "$top/locales"
printf '#!/bin/sh\nexit 0\n' >"$top/pixtrove"
chmod 755 "$top/pixtrove"
echo '{}' >"$top/locales/en.json"
echo '## 9.9.9' >"$top/CHANGELOG.md"
printf '{"kind":"tarball","version":"9.9.9","platform":"linux-x86_64"}' >"$top/pixtrove-package.json"
# Incompressible content, so the package is as large as what it holds.
head -c "$((mib * 1048576))" /dev/urandom >"$top/blob"
tar -czf "$dir/p.tar.gz" -C "$dir/stage" pixtrove-9.9.9
rm -rf "$dir/stage"
minisign -S -s "$dir/k.key" -m "$dir/p.tar.gz" -t "version:9.9.9" -x "$dir/p.prehashed.minisig" </dev/null >/dev/null
minisign -S -l -s "$dir/k.key" -m "$dir/p.tar.gz" -t "version:9.9.9" -x "$dir/p.legacy.minisig" </dev/null >/dev/null
echo "package: $(du -m "$dir/p.tar.gz" | cut -f1) MiB"

"$standin" >"$dir/standin.out" &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$dir/standin.out" 2>/dev/null && break; sleep 0.05; done
base="$(sed -n 's/^listening on //p' "$dir/standin.out")"
curl -s -X POST -H 'Content-Type: application/json' \
  -d "{\"name\":\"p.tar.gz\",\"file\":\"$dir/p.tar.gz\",\"chunkBytes\":1048576}" "$base/__control/package" >/dev/null

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

tools_road() {  # the same three steps by the standard tools, one after the other
  rm -rf "$dir/tools" && mkdir "$dir/tools"
  local start; start=$(now_ms)
  curl -s -o "$dir/tools/p.tar.gz" "$base/packages/p.tar.gz"
  minisign -V -q -p "$dir/k.pub" -m "$dir/tools/p.tar.gz" -x "$dir/p.prehashed.minisig" >/dev/null
  tar -xzf "$dir/tools/p.tar.gz" -C "$dir/tools"
  echo $(( $(now_ms) - start ))
}

app_road() {
  rm -rf "$dir/app" && mkdir "$dir/app"
  "$bench" install "$dir/p.tar.gz" "$dir/p.prehashed.minisig" "$dir/k.pub" 9.9.9 "$dir/app" >"$dir/app.out"
  cat "$dir/app.out" >>"$dir/app.all"
  awk '{print $2}' "$dir/app.out"
}

: >"$dir/app.all"
tools=(); app=()
for _ in $(seq "$runs"); do tools+=("$(tools_road)"); app+=("$(app_road)"); done
t_med=$(printf '%s\n' "${tools[@]}" | median)
a_med=$(printf '%s\n' "${app[@]}" | median)
rss=$(awk '{print $4}' "$dir/app.all" | sort -n | tail -1)
echo "road: app ${a_med} ms, tools ${t_med} ms, ratio $(awk -v a="$a_med" -v t="$t_med" 'BEGIN {printf "%.2f", a/t}') (target <= 1.30)"
echo "memory growth of the app's road: $((rss / 1024)) MiB (target < 64)"

for form in prehashed legacy; do
  mine=(); theirs=()
  for _ in $(seq "$runs"); do
    mine+=("$("$bench" verify "$dir/p.tar.gz" "$dir/p.$form.minisig" "$dir/k.pub" | awk '{print $2}')")
    start=$(now_ms)
    minisign -V -q -p "$dir/k.pub" -m "$dir/p.tar.gz" -x "$dir/p.$form.minisig" >/dev/null
    theirs+=("$(( $(now_ms) - start ))")
  done
  m=$(printf '%s\n' "${mine[@]}" | median)
  t=$(printf '%s\n' "${theirs[@]}" | median)
  echo "verify ($form): app ${m} ms, minisign ${t} ms, ratio $(awk -v a="$m" -v t="$t" 'BEGIN {printf "%.2f", a/t}') (target <= 1.20)"
done
