#!/usr/bin/env bash
# kiv sync against kiv-server, side by side with Unison and rclone bisync doing the same work
# (peers.sh, interleaved run by run): (a) initial upload, (b) a sync with nothing changed, (c)
# after one file changed, (d) after PCT % (1) of the files changed, (e) a second device's first
# download. Prints the median wall seconds of each tool, kiv's ratio to Unison (the median of
# the run-by-run ratios), kiv's peak memory per file and, where trees of 10,000 and 100,000 files both ran, how kiv's
# per-file cost grew between them. Not a test: it reports, it asserts nothing.
#
#   bench/sync.sh [TREE...]   TREE = NFILESxSIZE_KIB[@RTT_MS]; @RTT_MS runs every tool through
#                             latency_proxy.py, a link with that round-trip time
#   default: 1000x16 20x20480 50000x1 1000x16@20 1000x16@80
#   bench/sync.sh 10000x1 100000x1     the per-file growth check (add 1000x1 50000x1 for all)
#   bench/sync.sh 50x16 4x1024         quick check (with REPS=1: about a minute)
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
[ $# -gt 0 ] || set -- 1000x16 20x20480 50000x1 1000x16@20 1000x16@80
"$here/peers.sh" "$@"

python3 - "$OUT/raw.tsv" <<'PY'
import csv, statistics, sys
from collections import defaultdict

rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
steps = {"a": "(a) initial upload", "b": "(b) no-op sync", "c": "(c) 1 file changed",
         "d": "(d) some files changed", "e": "(e) second device download"}
trees, tools, cells = [], [], defaultdict(list)
for r in rows:
    if r["tree"] not in trees: trees.append(r["tree"])
    if r["tool"] not in tools: tools.append(r["tool"])
    cells[r["tree"], r["tool"], r["step"]].append(r)

def size_of(tree):
    n, kib = tree.split("@")[0].split("x")
    return int(n), int(kib)

def target(tree, step):
    # Small files, any count, on loopback or through the proxy: at most Unison's time; large
    # files: at most 0.6 of it.
    n, kib = size_of(tree)
    if kib >= 8192: return 0.6
    return 1.0 if kib <= 64 else None

def median(tree, tool, step, key="wall_s"):
    rs = [float(r[key]) for r in cells.get((tree, tool, step), []) if r[key] not in ("", "-")]
    return statistics.median(rs) if rs else None

def paired_ratio(tree, step):
    # Run i of kiv and run i of Unison ran one after the other, so their ratio is taken pair by
    # pair: a machine whose speed drifts during the run moves both sides of a pair alike.
    def walls(tool):
        return {r["rep"]: float(r["wall_s"]) for r in cells.get((tree, tool, step), [])
                if r["wall_s"] not in ("", "-")}
    k, u = walls("kiv"), walls("unison")
    rs = [k[rep] / u[rep] for rep in k if rep in u and u[rep] > 0]
    return statistics.median(rs) if rs else None

def cell(tree, tool, step):
    m = median(tree, tool, step)
    if m is None: return "-"
    bad = [r for r in cells[tree, tool, step] if r["rc"] != "0" or r["verify"] not in ("ok", "-")]
    return f"{m:.3f}" + (f" ✗{len(bad)}" if bad else "")

ratio = "kiv/unison (paired)" if "kiv" in tools and "unison" in tools else None
for tree in trees:
    n, kib = size_of(tree)
    link = f", through a {tree.split('@')[1]} ms round trip" if "@" in tree else ", loopback"
    reps = max(len(cells[tree, t, "a"]) for t in tools)
    print(f"\n{n} files x {kib} KiB{link}: median wall seconds of {reps} run(s); the ratio is "
          "the median of each run's kiv/unison; ✗N = N runs failed or left the two sides different")
    head = ["workload"] + tools + ([ratio, "target"] if ratio else []) + ["kiv peak RSS per file"]
    print("| " + " | ".join(head) + " |\n|" + "---|" * len(head))
    for s, label in steps.items():
        line = [label] + [cell(tree, t, s) for t in tools]
        if ratio:
            q = paired_ratio(tree, s)
            line.append(f"{q:.2f}" if q else "-")
            t = target(tree, s)
            met = t is not None and q and q <= t
            line.append("-" if t is None or not q else f"<= {t:g}: " + ("met" if met else "MISSED"))
        rss = median(tree, "kiv", s, "rss_kib")
        line.append(f"{rss * 1024 / n:.0f} B" if rss else "-")
        print("| " + " | ".join(line) + " |")

# How kiv's cost per file grows from 10,000 to 100,000 files (same file size, loopback).
small = {size_of(t): t for t in trees if "@" not in t}
for (n, kib), big in small.items():
    base = small.get((n // 10, kib))
    if n < 100000 or base is None: continue
    print(f"\nkiv per-file cost, {n // 10} -> {n} files of {kib} KiB (target <= 1.3x):")
    for s, label in steps.items():
        a, b = median(base, "kiv", s), median(big, "kiv", s)
        if a and b:
            growth = (b / n) / (a / (n // 10))
            print(f"  {label}: {growth:.2f}x " + ("met" if growth <= 1.3 else "MISSED"))
PY
