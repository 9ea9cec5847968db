#!/usr/bin/env bash
# Times BuildManifest (manifest_bench) against the bare hashing floor, openssl over the same
# files, on two trees: many small files and a few large ones. Both read from a warm page cache.
#
#   bench/manifest.sh [WORK_DIR]      (default /tmp/kiv-bench-manifest)
#   MANIFEST_BENCH=path/to/manifest_bench  RUNS=5
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bench=${MANIFEST_BENCH:-$here/../build/bench/manifest_bench}
work=${1:-/tmp/kiv-bench-manifest}
runs=${RUNS:-5}

if [[ ! -x $bench ]]; then
  echo "manifest_bench not found at $bench (build target manifest_bench or set MANIFEST_BENCH)" >&2
  exit 2
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)

# 10,000 files of 16 KiB in 100 folders: each folder's content is one random blob split up.
make_small() {
  local dir=$work/small
  [[ -e $work/small.done ]] && return
  rm -rf "$dir"
  for i in $(seq -w 0 99); do
    mkdir -p "$dir/d$i"
    head -c $((100 * 16384)) /dev/urandom | split -b 16384 -a 3 -d - "$dir/d$i/f"
  done
  touch "$work/small.done"
}

# 8 files of exactly 100 MiB, the largest size the manifest accepts.
make_large() {
  local dir=$work/large
  [[ -e $work/large.done ]] && return
  rm -rf "$dir"
  mkdir -p "$dir"
  for i in 1 2 3 4 5 6 7 8; do head -c 104857600 /dev/urandom >"$dir/f$i"; done
  touch "$work/large.done"
}

now_ns() { date +%s%N; }

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# Prints the wall time of one run in seconds; the bench's output goes to $work/bench.out.
time_bench() {
  local start end
  start=$(now_ns)
  if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -f %M -o "$work/bench.rss" "$bench" "$1" >"$work/bench.out"
  else
    "$bench" "$1" >"$work/bench.out"
  fi
  end=$(now_ns)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f\n", (e - s) / 1e9}'
}

time_floor() {
  local start end
  start=$(now_ns)
  find "$1" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null
  end=$(now_ns)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f\n", (e - s) / 1e9}'
}

peak_rss=0
failed=0

run_tree() {
  local name=$1 dir=$2 target=$3 b=() f=() i rss
  find "$dir" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache
  for ((i = 0; i < runs; i++)); do
    b+=("$(time_bench "$dir")")
    f+=("$(time_floor "$dir")")
    if [[ -s $work/bench.rss ]]; then
      rss=$(tail -n 1 "$work/bench.rss")
    else
      rss=$(awk '$1 == "peak_rss_kib" {print $2}' "$work/bench.out")
    fi
    ((rss > peak_rss)) && peak_rss=$rss
  done
  local bm fm ratio verdict
  bm=$(printf '%s\n' "${b[@]}" | median)
  fm=$(printf '%s\n' "${f[@]}" | median)
  ratio=$(awk -v b="$bm" -v f="$fm" 'BEGIN {printf "%.3f", b / f}')
  verdict=ok
  if awk -v r="$ratio" -v t="$target" 'BEGIN {exit !(r > t)}'; then verdict=MISSED; failed=1; fi
  printf '%-16s %8s files %12s bytes  manifest %7.3fs  openssl %7.3fs  ratio %s (target <= %s) %s\n' \
    "$name" "$(awk '$1 == "entries" {print $2}' "$work/bench.out")" \
    "$(awk '$1 == "bytes" {print $2}' "$work/bench.out")" "$bm" "$fm" "$ratio" "$target" "$verdict"
}

make_small
make_large
echo "median of $runs runs, warm page cache, work dir $work"
run_tree "10000 x 16 KiB" "$work/small" 1.5
run_tree "8 x 100 MiB" "$work/large" 1.25
rss_verdict=ok
if ((peak_rss >= 32768)); then rss_verdict=MISSED; failed=1; fi
echo "manifest_bench peak RSS: $peak_rss KiB (target < 32768 KiB) $rss_verdict"
rm -f "$work/bench.out" "$work/bench.rss"
exit $failed
