#!/usr/bin/env bash
# Uploads per second that kiv-server takes from several clients at once: CLIENTS curl processes
# each push FILES small files to one repo over one kept-alive connection, while LISTERS more
# clients list that repo over and over. Prints uploads/s, listings done, and the server's CPU
# time. Not a test: it asserts nothing but that every upload succeeded.
#
#   bench/server_uploads.sh [path/to/kiv-server]     (default: build/server/kiv-server)
# Env: CLIENTS (8), FILES (2000 per client), LISTERS (0), QUOTA (unset: no quota).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/server/kiv-server}
clients=${CLIENTS:-8}
files=${FILES:-2000}
listers=${LISTERS:-0}
[ -x "$bin" ] || { echo "kiv-server not found at $bin (build it, or pass its path)" >&2; exit 1; }

. "$root/bench/server_session.sh"
work=$(mktemp -d /tmp/kiv-uploads-XXXXXX)
server_pid=""
lister_pids=()
cleanup() {
  for p in "${lister_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }

start_kiv_server "$bin" ${QUOTA:+--quota-bytes "$QUOTA"}
sign_in
repo=$(curl -sf -X POST "$url/api/repos" -H "$auth" -H 'Content-Type: application/json' \
  -d '{"slug":"bench"}' | json '["repo"]["id"]')

printf 'x' >"$work/x.bin"
python3 - "$work" "$url" "$repo" "$token" "$clients" "$files" <<'PY'
import hashlib, json, os, sys
work, url, repo, token, clients, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
q = lambda s: '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
sha = hashlib.sha256(b"x").hexdigest()
for c in range(clients):
    with open(os.path.join(work, f"push{c}.cfg"), "w") as cfg:
        for i in range(files):
            meta = json.dumps({"path": f"c{c}/f{i:06d}", "sha256": sha, "size": 1,
                               "lastModified": "2024-05-01T09:30:00.250Z", "visibility": "private"})
            if i: cfg.write("next\n")
            cfg.write(f"url = {q(f'{url}/api/sync/{repo}/push')}\n")
            cfg.write(f"header = {q('Authorization: Bearer ' + token)}\n")
            cfg.write(f"form = {q('metadata=' + meta)}\n")
            cfg.write(f"form = {q('file=@' + os.path.join(work, 'x.bin') + ';type=application/octet-stream')}\n")
            cfg.write('output = "/dev/null"\nwrite-out = "%{http_code}\\n"\n')
PY

for l in $(seq "$listers"); do
  (while :; do
    curl -sf -H "$auth" -o /dev/null "$url/api/sync/$repo/server-manifest" && echo ok
  done >"$work/lister.$l") &
  lister_pids+=($!)
done
ticks0=$(ticks)
t0=$(now)
pids=()
for c in $(seq 0 $((clients - 1))); do
  curl -s -H 'Expect:' -K "$work/push$c.cfg" >"$work/codes.$c" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
t1=$(now)
ticks1=$(ticks)
for p in "${lister_pids[@]}"; do kill "$p" 2>/dev/null || true; done
lister_pids=()
ok=$(cat "$work"/codes.* | grep -c '^200$' || true)
total=$((clients * files))
[ "$ok" = "$total" ] || { echo "only $ok of $total uploads succeeded" >&2; exit 1; }
listed=$(cat "$work"/lister.* 2>/dev/null | grep -c '^ok$' || true)
python3 -c "
s = $t1 - $t0
print(f'{$total} uploads from $clients clients in {s:.1f} s: {$total / s:.0f} uploads/s'
      f'${QUOTA:+ (--quota-bytes $QUOTA)}')
print(f'listings completed meanwhile by $listers clients: $listed')
print(f'server CPU: {($ticks1 - $ticks0) / $(getconf CLK_TCK):.1f} s')"
