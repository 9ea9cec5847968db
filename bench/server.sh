#!/usr/bin/env bash
# Throughput of kiv-server on loopback, measured with curl: push and pull of one 100 MiB file
# and of 1,000 files of 16 KiB, with `python3 -m http.server` serving plain copies of the same
# files as the reference for pulls. Prints MB/s (1 MB = 10^6 bytes), files/s and the server's
# peak resident memory (VmHWM). Then, with build/bench/server_backends_bench, push and listing
# throughput on each store backend (SQLite; PostgreSQL with a blob directory; PostgreSQL with an
# S3 object store, a private Swift) and 8 concurrent clients against one and two instances.
# Not a test: it asserts nothing, it reports.
#
#   bench/server.sh [path/to/kiv-server]     (default: build/server/kiv-server)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/server/kiv-server}
[ -x "$bin" ] || { echo "kiv-server not found at $bin (build it, or pass its path)" >&2; exit 1; }

. "$root/bench/server_session.sh"
work=$(mktemp -d /tmp/kiv-bench-XXXXXX)
server_pid=""
ref_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$ref_pid" ] && kill "$ref_pid" 2>/dev/null && wait "$ref_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
rate() { python3 -c "import sys; print(f'{$1 / $2:.1f}')"; }  # amount / seconds
peak_rss() { awk '/VmHWM/ {printf "%.1f MiB\n", $2 / 1024}' "/proc/$server_pid/status"; }

# --- Server, user, repo -------------------------------------------------------------------
start_kiv_server "$bin"
sign_in
repo=$(curl -sf -X POST "$url/api/repos" -H "$auth" -H 'Content-Type: application/json' \
  -d '{"slug":"bench"}' | json '["repo"]["id"]')

# --- Test data and the reference server ---------------------------------------------------
mkdir -p "$work/files/small"
big=$work/files/big.bin
big_bytes=104857600
head -c "$big_bytes" /dev/urandom >"$big"
python3 - "$work/files/small" <<'PY'
import os, sys
for i in range(1000):
    with open(os.path.join(sys.argv[1], f"f{i:04d}.bin"), "wb") as f:
        f.write(os.urandom(16384))
PY
(cd "$work/files" && exec python3 -u -m http.server 0 --bind 127.0.0.1 >"$work/ref.log" 2>&1) &
ref_pid=$!
for _ in $(seq 100); do grep -q 'port' "$work/ref.log" && break; sleep 0.05; done
ref_url="http://127.0.0.1:$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/ref.log" | head -1)"

metadata() {  # path file
  python3 - "$1" "$2" <<'PY'
import hashlib, json, os, sys
path, file = sys.argv[1], sys.argv[2]
data = open(file, "rb").read()
print(json.dumps({"path": path, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data),
                  "lastModified": "2024-05-01T09:30:00.250Z", "visibility": "unlisted"}))
PY
}

# --- One 100 MiB file ---------------------------------------------------------------------
meta=$(metadata big.bin "$big")
out=$(curl -s -o "$work/push.out" -w '%{http_code} %{time_total}' -H "$auth" -H 'Expect:' \
  -F "metadata=$meta" -F "file=@$big;type=application/octet-stream" "$url/api/sync/$repo/push")
[ "${out%% *}" = 200 ] || { echo "push failed: $out $(cat "$work/push.out")" >&2; exit 1; }
push_s=${out#* }
file_id=$(json '["file"]["fileId"]' <"$work/push.out")
out=$(curl -s -o "$work/pulled.bin" -w '%{http_code} %{time_total}' -H "$auth" \
  "$url/api/sync/$repo/pull/$file_id")
[ "${out%% *}" = 200 ] && cmp -s "$big" "$work/pulled.bin" || { echo "pull failed: $out" >&2; exit 1; }
pull_s=${out#* }
ref_s=$(curl -s -o /dev/null -w '%{time_total}' "$ref_url/big.bin")
rm -f "$work/pulled.bin"
big_rss=$(peak_rss)

echo "100 MiB file"
echo "  push:               $(rate $big_bytes/1e6 "$push_s") MB/s"
echo "  pull:               $(rate $big_bytes/1e6 "$pull_s") MB/s"
echo "  pull (http.server): $(rate $big_bytes/1e6 "$ref_s") MB/s"
echo "  server peak RSS:    $big_rss"

# --- 1,000 files of 16 KiB, each direction in one curl run (connections reused) -----------
python3 - "$work" "$url" "$repo" "$token" "$ref_url" <<'PY'
import hashlib, json, os, sys
work, url, repo, token, ref = sys.argv[1:]
small = os.path.join(work, "files", "small")
q = lambda s: '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
with open(os.path.join(work, "push.cfg"), "w") as cfg:
    names = sorted(os.listdir(small))
    for name in names:
        p = os.path.join(small, name)
        data = open(p, "rb").read()
        meta = json.dumps({"path": "small/" + name, "sha256": hashlib.sha256(data).hexdigest(),
                           "size": len(data), "lastModified": "2024-05-01T09:30:00.250Z",
                           "visibility": "unlisted"})
        cfg.write(f"url = {q(f'{url}/api/sync/{repo}/push')}\n")
        cfg.write(f"header = {q('Authorization: Bearer ' + token)}\n")
        cfg.write(f"form = {q('metadata=' + meta)}\n")
        cfg.write(f"form = {q('file=@' + p + ';type=application/octet-stream')}\n")
        cfg.write('output = "/dev/null"\nwrite-out = "%{http_code}\\n"\n')
        cfg.write("next\n" if name != names[-1] else "")
with open(os.path.join(work, "ref.cfg"), "w") as cfg:
    for name in sorted(os.listdir(small)):
        cfg.write(f"url = {q(f'{ref}/small/{name}')}\noutput = \"/dev/null\"\n")
PY
t0=$(now)
ok=$(curl -s -K "$work/push.cfg" | grep -c '^200$' || true)
t1=$(now)
[ "$ok" = 1000 ] || { echo "only $ok of 1000 small pushes succeeded" >&2; exit 1; }
small_push_s=$(python3 -c "print($t1 - $t0)")

curl -sf -H "$auth" "$url/api/sync/$repo/server-manifest" | python3 -c '
import json, sys
url, repo, token = sys.argv[1:]
ids = [f["fileId"] for f in json.load(sys.stdin)["files"] if f["path"].startswith("small/")]
entries = []
for i in ids:
    entries.append("url = \"%s/api/sync/%s/pull/%s\"\nheader = \"Authorization: Bearer %s\"\n"
                   "output = \"/dev/null\"\nwrite-out = \"%%{http_code}\\n\"\n" % (url, repo, i, token))
print("next\n".join(entries), end="")
' "$url" "$repo" "$token" >"$work/pull.cfg"
t0=$(now)
ok=$(curl -s -K "$work/pull.cfg" | grep -c '^200$' || true)
t1=$(now)
[ "$ok" = 1000 ] || { echo "only $ok of 1000 small pulls succeeded" >&2; exit 1; }
small_pull_s=$(python3 -c "print($t1 - $t0)")
t0=$(now)
curl -sf -K "$work/ref.cfg"
t1=$(now)
small_ref_s=$(python3 -c "print($t1 - $t0)")

echo "1,000 files of 16 KiB"
echo "  push:               $(rate 1000 "$small_push_s") files/s ($(rate 16.384 "$small_push_s") MB/s)"
echo "  pull:               $(rate 1000 "$small_pull_s") files/s ($(rate 16.384 "$small_pull_s") MB/s)"
echo "  pull (http.server): $(rate 1000 "$small_ref_s") files/s ($(rate 16.384 "$small_ref_s") MB/s)"
echo "  server peak RSS:    $(peak_rss) (whole run)"

# --- Store backends ---------------------------------------------------------------------------
backends=$root/build/bench/server_backends_bench
if [ -x "$backends" ]; then
  echo
  echo "Store backends (each row starts its own servers; PostgreSQL and Swift from the test fixtures)"
  "$backends"
else
  echo "(store backends skipped: build $backends first)"
fi
