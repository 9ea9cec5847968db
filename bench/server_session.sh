# Sourced by the server benchmarks: kiv-server on a free loopback port, and a signed-in user.
# The sourcing script sets `work`, its scratch directory, before calling these.

for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is required" >&2; exit 1; }
done

json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

# start_kiv_server BIN [ARG...]: BIN on 127.0.0.1 with its data in $work/data, handing sign-in
# tokens back (--dev-login); sets server_pid and url, or exits saying why it did not start.
start_kiv_server() {
  local bin=$1
  shift
  "$bin" --listen 127.0.0.1:0 --data "$work/data" --dev-login "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  url=""
  for _ in $(seq 200); do
    url=$(sed -n 's/^Listening on //p' "$work/server.log")
    [ -n "$url" ] && return 0
    sleep 0.05
  done
  echo "server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
}

# sign_in: bench@example.org through a magic link; sets token and auth (the request header).
sign_in() {
  local magic
  magic=$(curl -sf -X POST "$url/api/auth/magic-link" -H 'Content-Type: application/json' \
    -d '{"email":"bench@example.org"}' | json '["token"]')
  token=$(curl -sf "$url/api/auth/verify?token=$magic" | json '["token"]')
  auth="Authorization: Bearer $token"
}
