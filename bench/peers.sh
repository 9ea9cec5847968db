#!/usr/bin/env bash
# Time peer folder-sync tools on fixed workloads against servers on 127.0.0.1.
#
#   bench/peers.sh [TREE...]        TREE = NFILESxSIZE_KIB[@RTT_MS] (default: 1000x16 20x20480)
#
# For every tree, repetition and tool: copy a fresh generated tree into RUN/local, start the
# tool's server on a free 127.0.0.1 port serving RUN/remote, then time five steps in order:
#   a  initial upload to the empty remote     b  no-op sync right after
#   c  1 file modified (same size), sync      d  PCT% of files modified (same size), sync
#   e  a second device: an empty folder bound to the same remote downloads everything
# With @RTT_MS every client talks to its server through latency_proxy.py, which adds that
# round-trip time to each exchange (1000x16@20: a 20 ms link).
# Each step runs under `timeout $TIMEOUT` and /usr/bin/time -v (wall, peak RSS, CPU); after
# each step RUN/local is compared with RUN/remote (diff -r); the server's CPU time over the step
# and its VmHWM (peak RSS since it started) are read from /proc.
#
# Env: TOOLS (default "rclone rclone-checksum unison sha256sum openssl-sha256 tar"; "kiv": kiv_*)
#      PCT (1: share of files step d changes, in percent)  REPS (3)  TIMEOUT (300 s per step)  GAP (1.1 s wait before mutating: rclone compares
#      modification times at 1 s precision and misses a same-size edit made sooner)
#      WORK (/tmp/kiv-bench: trees, run dirs, logs)  OUT (WORK/results: raw.tsv, env, commands)
#      SEED (1)  DROP_CACHES (0; 1 = drop page cache before each step, needs root)
#      SPEED (1: record `openssl speed`)  KEEP (0: 1 keeps run dirs)  gen.sh's EXT, FILES_PER_DIR, FANOUT
#
# Adding a tool T = defining T_start (start a server listening on SPORT, may be a no-op), T_cmd
# STEP (set array CMD; clients connect to PORT, which is SPORT or the proxy in front of it) and
# T_remote (directory to diff against RUN/local, or empty to skip the check). T_cmd e sets CMD to
# the second device's download into RUN/second, or leaves CMD empty where T has no such step.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
TOOLS=${TOOLS:-rclone rclone-checksum unison sha256sum openssl-sha256 tar}
REPS=${REPS:-3}; PCT=${PCT:-1}; TIMEOUT=${TIMEOUT:-300}; GAP=${GAP:-1.1}; SEED=${SEED:-1}
WORK=$(realpath -m "${WORK:-/tmp/kiv-bench}"); OUT=$(realpath -m "${OUT:-$WORK/results}")
SRV_TIMEOUT=${SRV_TIMEOUT:-$((TIMEOUT * 5))}   # safety net: a server never outlives this
TREES=("$@"); [ $# -gt 0 ] || TREES=(1000x16 20x20480)
mkdir -p "$WORK" "$OUT"

# ---------- helpers ----------
SRV_PID=""   # pid of `timeout` wrapping the current server; its child is the server itself
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_server() {  # start_server CMD... ; logs to $RUN/server.log, waits until $SPORT listens
  timeout "$SRV_TIMEOUT" "$@" >"$RUN/server.log" 2>&1 &
  SRV_PID=$!; SRV_CMD=$(printf '%q ' "$@")
  for _ in $(seq 100); do
    ss -Hltn "sport = :$SPORT" | grep -q . && return 0
    kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1
  done
  echo "server did not start: $*" >&2; cat "$RUN/server.log" >&2; stop_server; return 1
}
stop_server() {
  if [ -n "$PROXY_PID" ]; then
    kill "$PROXY_PID" 2>/dev/null || true; wait "$PROXY_PID" 2>/dev/null || true; PROXY_PID=""
  fi
  [ -n "$SRV_PID" ] || return 0
  kill "$SRV_PID" 2>/dev/null || true; wait "$SRV_PID" 2>/dev/null || true; SRV_PID=""
}
trap stop_server EXIT INT TERM
PROXY_PID=""
start_proxy() {  # start_proxy RTT_MS: PORT becomes a delaying proxy in front of SPORT
  PORT=$SPORT; [ "$1" -gt 0 ] || return 0
  local log="$RUN/proxy.log"
  timeout "$SRV_TIMEOUT" python3 "$HERE/latency_proxy.py" 0 "127.0.0.1:$SPORT" "$1" >"$log" 2>&1 &
  PROXY_PID=$!
  for _ in $(seq 100); do
    PORT=$(sed -n 's/^Proxy on 127.0.0.1://p' "$log" 2>/dev/null || true)
    [ -n "$PORT" ] && return 0
    sleep 0.05
  done
  echo "latency proxy did not start" >&2; cat "$log" >&2; return 1
}
srv_proc() {  # /proc dir of the server process (child of the `timeout` wrapper), or nothing
  local p; [ -n "$SRV_PID" ] && p=$(ps -o pid= --ppid "$SRV_PID" | head -1) && [ -n "$p" ] && echo "/proc/${p// /}"
}
srv_hwm() {  # peak RSS (KiB) of the server process since it started, "-" if none
  local d; d=$(srv_proc) && awk '/^VmHWM/{print $2}' "$d/status" 2>/dev/null || echo -
}
srv_ticks() {  # CPU ticks (user+sys, incl. reaped children) used by the server so far, 0 if none
  local d; d=$(srv_proc) && sed 's/.*) //' "$d/stat" | awk '{print $12+$13+$14+$15}' || echo 0
}
timed() {  # timed CMD... ; sets WALL (s) RSS (KiB) CPU (s, user+sys) RC
  local tf="$RUN/time.txt" t0 t1; RC=0
  t0=$(date +%s%N)
  /usr/bin/time -v -o "$tf" timeout "$TIMEOUT" "$@" >>"$RUN/steps.log" 2>&1 || RC=$?
  t1=$(date +%s%N)
  WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", (b-a)/1e9}')
  RSS=$(awk -F': ' '/Maximum resident/{print $2}' "$tf")
  CPU=$(awk -F': ' '/User time|System time/{s+=$2} END{printf "%.2f", s}' "$tf")
}

# ---------- tools ----------
# rclone bisync <-> rclone serve webdav. vendor=owncloud makes the webdav backend claim
# modtime support (bisync refuses to run otherwise); the 1.60 server ignores X-OC-Mtime
# and serves no hashes, so bisync compares each side with its own previous listing.
RCLONE_FLAGS=()
rclone_start() {
  start_server rclone serve webdav "$RUN/remote" --addr "127.0.0.1:$SPORT" --config /dev/null
}
rclone_cmd() {
  local dir=local work=state; [ "$1" = e ] && { dir=second; work=state2; }
  CMD=(rclone bisync "$RUN/$dir" ":webdav,url='http://127.0.0.1:$PORT/',vendor=owncloud:"
       --workdir "$RUN/$work" --config /dev/null "${RCLONE_FLAGS[@]}")
  case $1 in a|e) CMD+=(--resync) ;; esac
  return 0
}
rclone_remote() { echo "$RUN/remote"; }
rclone-checksum_start() { rclone_start; }
rclone-checksum_cmd() { RCLONE_FLAGS=(--checksum); rclone_cmd "$1"; RCLONE_FLAGS=(); }
rclone-checksum_remote() { rclone_remote; }

# unison client <-> `unison -socket` server; each side has its own UNISON (archive) dir per run.
unison_start() {
  mkdir -p "$RUN/state/server" "$RUN/state/client" "$RUN/state/client2"
  start_server env UNISON="$RUN/state/server" unison -socket "$SPORT" -listen 127.0.0.1
}
unison_cmd() {  # the second device has its own archive directory
  local dir=local state=client; [ "$1" = e ] && { dir=second; state=client2; }
  CMD=(env UNISON="$RUN/state/$state" unison "$RUN/$dir" "socket://127.0.0.1:$PORT/$RUN/remote"
       -batch -auto -ui text)
}
unison_remote() { echo "$RUN/remote"; }

# References (no server): full-tree SHA-256 (hashing lower bound) and full read via tar.
sha256sum_start() { :; }
sha256sum_cmd() {
  [ "$1" = e ] && { CMD=(); return 0; }
  CMD=(sh -c 'cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null' _ "$RUN/local")
}
sha256sum_remote() { :; }
openssl-sha256_start() { :; }  # same walk, OpenSSL's SHA-256 (SHA-NI where the CPU has it)
openssl-sha256_cmd() {
  [ "$1" = e ] && { CMD=(); return 0; }
  CMD=(sh -c 'cd "$1" && find . -type f -print0 | sort -z | xargs -0 openssl dgst -sha256 >/dev/null' _ "$RUN/local")
}
openssl-sha256_remote() { :; }
tar_start() { :; }
tar_cmd() {
  [ "$1" = e ] && { CMD=(); return 0; }
  CMD=(sh -c 'tar c -C "$1" . | cat >/dev/null' _ "$RUN/local")
}
tar_remote() { :; }

# kiv <-> kiv-server (not in the default TOOLS): KIV = path to kiv, KIV_SERVER_BIN = path to
# kiv-server. A fresh server per run on 127.0.0.1 port 0 (it prints the URL it took) with its
# data in RUN/remote and sign-in tokens handed back (--dev-login); HOME is in the run dir, so
# the token and configuration stay private to the run. Step a signs in, binds the folder and
# syncs; b-d sync; e binds RUN/second to the same repo and syncs it. The check binds a second folder, RUN/mirror, to the same repo and pulls
# into it after every step, so the diff compares what the server really holds.
KIV_URL=""
kiv_env() {  # the client reaches the server through PORT (the proxy, when there is one)
  KENV=(env HOME="$RUN/state/home" XDG_CONFIG_HOME="$RUN/state/home/.config"
        KIV_SERVER="${KIV_URL%:*}:$PORT")
}
kiv_start() {
  mkdir -p "$RUN/state/home"; KIV_URL=""
  timeout "$SRV_TIMEOUT" "${KIV_SERVER_BIN:-kiv-server}" --listen 127.0.0.1:0 --data "$RUN/remote" \
    --dev-login >"$RUN/server.log" 2>&1 &
  SRV_PID=$!; SRV_CMD="${KIV_SERVER_BIN:-kiv-server} --listen 127.0.0.1:0 --data \$RUN/remote --dev-login"
  for _ in $(seq 100); do
    KIV_URL=$(sed -n 's/^Listening on //p' "$RUN/server.log" 2>/dev/null || true)
    [ -n "$KIV_URL" ] && { SPORT=${KIV_URL##*:}; SPORT=${SPORT%%/*}; return 0; }
    kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.05
  done
  echo "kiv-server did not start" >&2; cat "$RUN/server.log" >&2; stop_server; return 1
}
kiv_cmd() {
  local kiv=${KIV:-kiv}; kiv_env
  if [ "$1" = a ]; then  # sign-in and binding are part of the initial upload
    CMD=("${KENV[@]}" sh -c '"$0" login --email bench@example.org && "$0" init "$1" --repo bench && "$0" sync "$1"' "$kiv" "$RUN/local")
  elif [ "$1" = e ]; then
    CMD=("${KENV[@]}" sh -c '"$0" init "$1" --repo bench && "$0" sync "$1"' "$kiv" "$RUN/second")
  else CMD=("${KENV[@]}" "$kiv" sync "$RUN/local"); fi
}
kiv_remote() {
  local kiv=${KIV:-kiv} m="$RUN/mirror"; kiv_env
  if [ ! -d "$m/.kiv" ]; then
    mkdir -p "$m"; "${KENV[@]}" "$kiv" init "$m" --repo bench >>"$RUN/verify.log" 2>&1 || true
  fi
  "${KENV[@]}" "$kiv" pull "$m" >>"$RUN/verify.log" 2>&1 || true
  echo "$m"
}

# ---------- driver ----------
{
  echo "date: $(date -u +%FT%TZ)"; echo "kernel: $(uname -r)"; echo "cpus: $(nproc)"
  echo "cpu: $(lscpu | sed -n 's/^Model name: *//p')"; echo "mem: $(free -g | awk '/Mem:/{print $2}') GiB"
  echo "rclone: $(rclone version | head -1)"; echo "unison: $(unison -version)"
  echo "sha256sum: $(sha256sum --version | head -1)"; echo "tar: $(tar --version | head -1)"
  echo "openssl: $(openssl version)"
  echo "debian packages: $(dpkg-query -W -f '${Package}=${Version} ' rclone unison coreutils tar openssl time 2>/dev/null)"
  echo "python3: $(python3 --version)"; echo "trees: ${TREES[*]}"; echo "tools: $TOOLS"
  echo "work: $WORK"; echo "reps: $REPS timeout: $TIMEOUT gap: $GAP seed: $SEED drop_caches: ${DROP_CACHES:-0}"
} >"$OUT/env.txt"
if [ "${SPEED:-1}" = 1 ]; then  # single-core hashing ceiling
  for alg in sha256 md5; do openssl speed -evp "$alg" 2>/dev/null | tail -2; done >"$OUT/openssl-speed.txt"
fi
echo -e "tree\ttool\trep\tstep\twall_s\trss_kib\tcpu_s\tsrv_cpu_s\tsrv_hwm_kib\trc\tverify" >"$OUT/raw.tsv"
: >"$OUT/commands.txt"

for tree in "${TREES[@]}"; do
  rtt=0; size=$tree
  case $tree in *@*) rtt=${tree#*@}; size=${tree%@*} ;; esac
  nfiles=${size%x*}; kib=${size#*x}
  src="$WORK/src/$size-s$SEED-${FILES_PER_DIR:-20}-${FANOUT:-4}-${EXT:-bin}"  # gen.sh's env too
  [ -d "$src" ] || { "$HERE/gen.sh" "$src.tmp" "$nfiles" "$kib" "$SEED" && mv "$src.tmp" "$src"; }
  for rep in $(seq "$REPS"); do
    for tool in $TOOLS; do
      RUN="$WORK/run/$tree/$tool"; rm -rf "$RUN"; mkdir -p "$RUN/remote" "$RUN/state"
      cp -a "$src" "$RUN/local"; mkdir -p "$RUN/second"; SPORT=$(free_port); PORT=$SPORT
      SRV_CMD=""; "${tool}_start"; start_proxy "$rtt"
      [ "$rep" = 1 ] && [ -n "$SRV_CMD" ] && echo "$tree $tool server: $SRV_CMD" >>"$OUT/commands.txt"
      for step in a b c d e; do
        case $step in
          c) sleep "$GAP"; "$HERE/mutate.sh" "$RUN/local" 1 "c$rep" >/dev/null ;;
          d) sleep "$GAP"; "$HERE/mutate.sh" "$RUN/local" $(( (nfiles * PCT + 99) / 100 )) "d$rep" >/dev/null ;;
        esac
        sync; [ "${DROP_CACHES:-0}" = 1 ] && echo 3 >/proc/sys/vm/drop_caches
        "${tool}_cmd" "$step"
        [ ${#CMD[@]} -gt 0 ] || continue
        echo "== $tree $tool rep$rep step $step: ${CMD[*]}" >>"$RUN/steps.log"
        [ "$rep" = 1 ] && echo "$tree $tool step $step: $(printf '%q ' "${CMD[@]}")" >>"$OUT/commands.txt"
        t0=$(srv_ticks); timed "${CMD[@]}"; t1=$(srv_ticks)
        SCPU=$(awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", (b-a)/hz}')
        [ -n "$(srv_proc)" ] || SCPU=-
        HWM=$(srv_hwm)  # before the check, which may make the server work again
        if [ "$step" = e ]; then remote="$RUN/second"; else remote=$("${tool}_remote"); fi
        verify=-
        if [ -n "$remote" ]; then
          n=$(diff -rq -x .kiv "$RUN/local" "$remote" 2>&1 | wc -l) || true
          [ "$n" = 0 ] && verify=ok || verify="diff:$n"
        fi
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$tree" "$tool" "$rep" "$step" \
          "$WALL" "$RSS" "$CPU" "$SCPU" "$HWM" "$RC" "$verify" | tee -a "$OUT/raw.tsv"
      done
      stop_server
      mkdir -p "$WORK/logs"; cp "$RUN/steps.log" "$WORK/logs/$tree-$tool-rep$rep.log"
      cp "$RUN/server.log" "$WORK/logs/$tree-$tool-rep$rep.server.log" 2>/dev/null || true
      [ "${KEEP:-0}" = 1 ] || rm -rf "$RUN"
    done
  done
done
echo "raw results: $OUT/raw.tsv"
