#!/usr/bin/env bash
# The tray with a big folder: a folder of FILES (20,000) new files is bound to a repo on a local
# kiv-server, so every file is a pending change, and tray_list_bench shows its repo row offscreen
# and reports how long each action keeps the main thread busy: a status refresh, expanding the
# list, ticking and unticking one file, "Deselect All" / "Select All", and a refresh with the
# list open. The goal is under 100 ms each. Not a test: it reports, it asserts nothing.
#
#   bench/tray.sh [BUILD_DIR]      (default: build; needs kiv, kiv-server and tray_list_bench)
# Env: FILES (20000).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
files=${FILES:-20000}
kiv=$build/cli/kiv
server=$build/server/kiv-server
bench=$build/bench/tray_list_bench
for bin in "$kiv" "$server" "$bench"; do
  [ -x "$bin" ] || { echo "$bin not found (build it first)" >&2; exit 1; }
done

. "$root/bench/server_session.sh"
work=$(mktemp -d /tmp/kiv-tray-bench-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_kiv_server "$server"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config KIV_SERVER=$url
mkdir -p "$HOME" "$work/folder"
# FILES small files in folders of 100.
python3 - "$work/folder" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, f"d{i // 100:04d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:06d}.txt"), "w") as f:
        f.write(f"file {i}\n")
PY
"$kiv" login --email bench@example.org >/dev/null
"$kiv" init "$work/folder" --repo bench >/dev/null
echo "$files pending changes, main-thread busy time per action:"
"$bench" "$kiv" "$work/folder"
