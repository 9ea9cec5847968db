#!/usr/bin/env bash
# Initial push of many small files through a link with a round-trip delay, one transfer at a
# time against the default: kiv-server on loopback behind latency_proxy.py. Prints the wall
# seconds of each run. Not a test: it reports, it asserts nothing.
#
#   bench/latency_push.sh [NFILES] [SIZE_KIB] [RTT_MS]      (default: 200 16 20)
#
# Env: BUILD (build dir holding cli/kiv and server/kiv-server; default build), PROXY (path to
# latency_proxy.py; default ../shared/bench/latency_proxy.py beside the repo), TRANSFERS (the
# --transfers values to compare, "auto" for no flag; default "1 4 auto"), REPS (2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(realpath -m "${BUILD:-$root/build}")
kiv=$build/cli/kiv
server=$build/server/kiv-server
proxy=${PROXY:-$root/../shared/bench/latency_proxy.py}
nfiles=${1:-200} kib=${2:-16} rtt=${3:-20}
for f in "$kiv" "$server" "$proxy"; do [ -e "$f" ] || { echo "$f not found" >&2; exit 1; }; done

work=$(mktemp -d /tmp/kiv-latency-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$server" --listen 127.0.0.1:0 --data "$work/data" --dev-login >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^Listening on ' "$work/server.log" && break; sleep 0.05; done
url=$(sed -n 's/^Listening on //p' "$work/server.log")
[ -n "$url" ] || { echo "server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
python3 -u "$proxy" 0 "${url#http://}" "$rtt" >"$work/proxy.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^Proxy on ' "$work/proxy.log" && break; sleep 0.05; done
purl=http://$(sed -n 's/^Proxy on //p' "$work/proxy.log")

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config KIV_SERVER=$purl
mkdir -p "$HOME"
"$kiv" login --email bench@example.org >/dev/null

mkdir -p "$work/tree"
for i in $(seq "$nfiles"); do head -c $((kib * 1024)) /dev/urandom >"$work/tree/f$i.bin"; done

echo "$nfiles files x $kib KiB, initial push through a ${rtt} ms round trip ($purl)"
n=0
for rep in $(seq "${REPS:-2}"); do
  for t in ${TRANSFERS:-1 4 auto}; do
    n=$((n + 1))
    dir=$work/run$n
    cp -r "$work/tree" "$dir"
    "$kiv" init "$dir" --repo "bench$n" >/dev/null
    start=$(date +%s.%N)
    flags=(--transfers "$t"); [ "$t" = auto ] && flags=()
    "$kiv" push "$dir" "${flags[@]}" >/dev/null
    end=$(date +%s.%N)
    python3 -c "print(f'--transfers $t: {$end - $start:.2f} s')"
  done
done
