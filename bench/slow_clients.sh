#!/usr/bin/env bash
# How much slow clients delay everybody else: starts kiv-server, times 50 normal requests, then
# opens 200 connections from 200 loopback addresses that send their requests a byte a second and
# times 50 more. Prints the median and maximum latency of each run. Not a test: it asserts only
# that the server started and signed the user in.
#
#   bench/slow_clients.sh [path/to/kiv-server]     (default: build/server/kiv-server)
# Env: TRICKLERS (200), REQUESTS (50).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/server/kiv-server}
[ -x "$bin" ] || { echo "kiv-server not found at $bin (build it, or pass its path)" >&2; exit 1; }

. "$root/bench/server_session.sh"
work=$(mktemp -d /tmp/kiv-slow-clients-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 200 tricklers and the requests need more descriptors than some shells allow by default.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
start_kiv_server "$bin"
sign_in
python3 "$root/bench/slow_clients.py" "$url" "$token" "${TRICKLERS:-200}" "${REQUESTS:-50}"
