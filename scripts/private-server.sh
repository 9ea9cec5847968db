# Sourced by demo.sh and tray.sh: starts kiv-server from build dir $1 on a free loopback port,
# with dev sign-in and a temporary data directory. Sets $work (removed on exit) and $url.
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$1/server/kiv-server" --listen 127.0.0.1:0 --data "$work/server-data" --dev-login \
  >"$work/server.log" 2>&1 &
server_pid=$!
url=""
for _ in $(seq 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/server.log" | head -1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "kiv-server did not start:"; cat "$work/server.log"; exit 1; }
