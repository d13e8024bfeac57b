#!/usr/bin/env bash
# Cloud transfers of a file of $PIXTROVE_BENCH_CLOUD_MIB MiB (default 512) with the
# stand-in service on loopback: the app's upload and download (bench_cloud, one
# process each) against the `curl` executable doing the same, time and peak memory
# by /usr/bin/time; then a sync plan over 10 000 cloud rows and 500 history entries
# against the bare paged fetch of the rows. Usage: bench/cloud.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
bench="$build/bench/bench_cloud"
standin="$build/tools/pixtrove-standin-service"
[ -x "$bench" ] || { echo "missing $bench: configure with -DPIXTROVE_BUILD_BENCH=ON and build" >&2; exit 2; }
[ -x "$standin" ] || standin="$(find "$build" -name pixtrove-standin-service -type f -perm -u+x | head -n1)"
mib="${PIXTROVE_BENCH_CLOUD_MIB:-512}"

dir="$(mktemp -d "${TMPDIR:-/tmp}/pixtrove-bench-cloud.XXXXXX")"
"$standin" >"$dir/standin.out" &
spid=$!
trap 'kill "$spid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 100); do grep -q "listening on" "$dir/standin.out" 2>/dev/null && break; sleep 0.05; done
base="$(sed -n 's/^listening on //p' "$dir/standin.out")"

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dir/big.png"
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d "{\"name\":\"big\",\"size\":$((mib * 1024 * 1024))}" "$base/__control/media"

measure() {  # label, command...
  local label="$1"
  shift
  /usr/bin/time -f "%e %M" -o "$dir/time" "$@" >/dev/null
  read -r secs kib <"$dir/time"
  printf '  %-16s %7.2f s  %8d KiB peak\n' "$label" "$secs" "$kib"
  echo "$secs $kib" >"$dir/$label"
}

token="$("$bench" token "$base")"
echo "== upload of $mib MiB"
measure app-upload "$bench" upload "$base" "$dir/big.png"
measure curl-upload curl -s -o /dev/null -H "Authorization: Bearer $token" -F "file=@$dir/big.png;type=image/png" "$base/api/desktop/upload"
echo "== download of $mib MiB"
mkdir -p "$dir/app-dl"
measure app-download "$bench" download "$base" big "$dir/app-dl"
measure curl-download curl -s -o "$dir/curl.bin" -H "Authorization: Bearer $token" "$base/media/big"
for kind in upload download; do
  read -r as ak <"$dir/app-$kind"
  read -r cs ck <"$dir/curl-$kind"
  awk -v as="$as" -v cs="$cs" -v ak="$ak" -v ck="$ck" -v k="$kind" 'BEGIN {
    printf "  %s: time %.2fx curl (target <= 1.2), memory %+d KiB over curl (target <= 65536)\n", k, (cs > 0 ? as / cs : 0), ak - ck }'
done
echo "== sync plan (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
"$bench" plan 10000 500 "${PIXTROVE_BENCH_CLOUD_PLAN_RUNS:-15}"
