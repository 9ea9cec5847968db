#!/usr/bin/env bash
# kiv-server's resident memory while it lists one large repo to several clients at once. Seeds a
# repo of NFILES files with one real `kiv push`, restarts the server on the same data (so the
# peak covers serving only), then runs CLIENTS concurrent listings with curl on the manifest
# endpoint, ROUNDS times, and prints the server's VmHWM and VmRSS. Also prints how long the
# seeding push took (with QUOTA set, the server runs with --quota-bytes QUOTA). Not a test: it
# asserts nothing but that every listing came back whole.
#
#   bench/server_memory.sh [NFILES]          (default 100000)
# Env: BUILD (build dir holding cli/kiv and server/kiv-server; default build), KIV and
#      KIV_SERVER_BIN (the two programs, overriding BUILD), CLIENTS (8), ROUNDS (3),
#      SIZE_KIB (size of each file, default 0), QUOTA (unset: no quota), KEEP=1 keeps the work dir.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
nfiles=${1:-100000}
build=${BUILD:-$root/build}
kiv=${KIV:-$build/cli/kiv}
server_bin=${KIV_SERVER_BIN:-$build/server/kiv-server}
clients=${CLIENTS:-8}
rounds=${ROUNDS:-3}
size_kib=${SIZE_KIB:-0}
for bin in "$kiv" "$server_bin"; do
  [ -x "$bin" ] || { echo "$bin not found: build the targets kiv and kiv-server first" >&2; exit 1; }
done

. "$root/bench/server_session.sh"
work=$(mktemp -d /tmp/kiv-memory-XXXXXX)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}
cleanup() {
  stop_server
  if [ "${KEEP:-0}" = 1 ]; then echo "work dir kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

now() { date +%s.%N; }
mem() { awk -v k="$1" '$1 == k":" {printf "%.1f MiB", $2 / 1024}' "/proc/$server_pid/status"; }

url=""
start_server() { start_kiv_server "$server_bin" ${QUOTA:+--quota-bytes "$QUOTA"}; }

# --- Seed: NFILES files, one push ---------------------------------------------------------
echo "generating $nfiles files of $size_kib KiB"
"$root/bench/gen.sh" "$work/local" "$nfiles" "$size_kib"
start_server
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config KIV_SERVER=$url
mkdir -p "$HOME"
"$kiv" login --email bench@example.org >"$work/kiv.log" 2>&1
"$kiv" init "$work/local" --repo bench >>"$work/kiv.log" 2>&1
t0=$(now)
"$kiv" push "$work/local" >>"$work/kiv.log" 2>&1 || { tail "$work/kiv.log" >&2; exit 1; }
t1=$(now)
echo "seeding push of $nfiles files: $(python3 -c "print(f'{$t1 - $t0:.1f}')") s${QUOTA:+ (--quota-bytes $QUOTA)}"
echo "  server after the push: VmHWM $(mem VmHWM), VmRSS $(mem VmRSS)"
stop_server

# --- Serve: CLIENTS concurrent listings, ROUNDS times --------------------------------------
start_server
sign_in
repo=$(curl -sf -H "$auth" "$url/api/repos" | json '["repos"][0]["id"]')
echo "restarted server: VmHWM $(mem VmHWM), VmRSS $(mem VmRSS)"
for round in $(seq "$rounds"); do
  t0=$(now)
  pids=()
  for c in $(seq "$clients"); do
    curl -sf -H "$auth" -o "$work/listing.$c" "$url/api/sync/$repo/server-manifest" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || { echo "a listing failed" >&2; exit 1; }; done
  t1=$(now)
  for c in $(seq "$clients"); do
    n=$(json '["files"].__len__()' <"$work/listing.$c")
    [ "$n" = "$nfiles" ] || { echo "listing $c has $n files, not $nfiles" >&2; exit 1; }
  done
  echo "round $round: $clients listings of $(stat -c %s "$work/listing.1") bytes in" \
    "$(python3 -c "print(f'{$t1 - $t0:.2f}')") s; VmHWM $(mem VmHWM), VmRSS $(mem VmRSS)"
done
