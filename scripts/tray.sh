#!/usr/bin/env bash
# Starts a private kiv-server on loopback (with dev sign-in) and KivTray against it, with a
# temporary HOME so nothing touches your own configuration. Sign in with any address.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$build/server/kiv-server" --listen 127.0.0.1:0 --data "$work/server-data" --dev-login \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/server.log" | head -1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "kiv-server did not start:"; cat "$work/server.log"; exit 1; }
echo "kiv-server is listening on $url"

# KivTray runs the kiv that stands beside it first.
ln -sf "$PWD/$build/cli/kiv" "$build/tray/kiv"
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" KIV_SERVER="$url" "$build/tray/KivTray"
