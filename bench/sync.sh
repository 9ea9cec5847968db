#!/usr/bin/env bash
# kiv sync against kiv-server, side by side with Unison and rclone bisync doing the same work on
# loopback (peers.sh): (a) initial upload, (b) a sync with nothing changed, (c) after one file
# changed, (d) after 10% of the files changed. Prints the median wall seconds of each tool and
# kiv's ratio to Unison in the same run. Not a test: it reports, it asserts nothing.
#
#   bench/sync.sh [TREE...]     TREE = NFILESxSIZE_KIB (default: 1000x16 20x20480)
#   bench/sync.sh 50x16 4x1024  quick check (with REPS=1: about a minute)
#
# Env: BUILD (build dir holding cli/kiv and server/kiv-server; default build), KIV and
# KIV_SERVER_BIN (the two programs, overriding BUILD), TOOLS (default "kiv unison rclone
# openssl-sha256"), WORK (/tmp/kiv-bench), OUT (WORK/results), REPS (3) and the rest of
# peers.sh's settings.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(realpath -m "${BUILD:-$root/build}")
export KIV=${KIV:-$build/cli/kiv}
export KIV_SERVER_BIN=${KIV_SERVER_BIN:-$build/server/kiv-server}
for bin in "$KIV" "$KIV_SERVER_BIN"; do
  [ -x "$bin" ] || { echo "$bin not found: build the targets kiv and kiv-server first" >&2; exit 1; }
done
if ! command -v rclone >/dev/null || ! command -v unison >/dev/null || [ ! -x /usr/bin/time ]; then
  KIV_SETUP_TRAY=0 "$root/scripts/setup.sh" rclone unison time
fi

export TOOLS=${TOOLS:-kiv unison rclone openssl-sha256}
export WORK=${WORK:-/tmp/kiv-bench}
export OUT=${OUT:-$WORK/results}
"$here/peers.sh" "$@"

python3 - "$OUT/raw.tsv" <<'PY'
import csv, statistics, sys
from collections import defaultdict

rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
steps = {"a": "(a) initial upload", "b": "(b) no-op sync", "c": "(c) 1 file changed",
         "d": "(d) 10% changed"}
targets = {("1000x16", "a"): 2.0, ("20x20480", "a"): 1.0}
trees, tools, cells = [], [], defaultdict(list)
for r in rows:
    if r["tree"] not in trees: trees.append(r["tree"])
    if r["tool"] not in tools: tools.append(r["tool"])
    cells[r["tree"], r["tool"], r["step"]].append(r)

def median(tree, tool, step):
    rs = cells.get((tree, tool, step), [])
    return statistics.median(float(r["wall_s"]) for r in rs) if rs else None

def cell(tree, tool, step):
    m = median(tree, tool, step)
    if m is None: return "-"
    bad = [r for r in cells[tree, tool, step] if r["rc"] != "0" or r["verify"] not in ("ok", "-")]
    return f"{m:.3f}" + (f" ✗{len(bad)}" if bad else "")

ratio = "kiv/unison" if "kiv" in tools and "unison" in tools else None
for tree in trees:
    n, kib = tree.split("x")
    reps = len(cells[tree, tools[0], "a"])
    print(f"\n{n} files x {kib} KiB: median wall seconds of {reps} run(s); ✗N = N runs failed "
          "or left the remote different")
    head = ["workload"] + tools + ([ratio, "target"] if ratio else [])
    print("| " + " | ".join(head) + " |\n|" + "---|" * len(head))
    for s, label in steps.items():
        line = [label] + [cell(tree, t, s) for t in tools]
        if ratio:
            k, u = median(tree, "kiv", s), median(tree, "unison", s)
            line.append(f"{k / u:.2f}" if k and u else "-")
            t = targets.get((tree, s))
            met = t is not None and k and u and k / u <= t
            line.append("-" if t is None or not (k and u) else f"<= {t:g}: " + ("met" if met else "MISSED"))
        print("| " + " | ".join(line) + " |")
PY
