#!/usr/bin/env bash
# The main job, end to end: a private kiv-server on loopback, a signed-in user, a bound
# folder, and its status against the server. Everything lives in a temporary directory.
set -euo pipefail
build=${1:-build}
kiv="$PWD/$build/cli/kiv"

source "$(dirname "$0")/private-server.sh" "$build"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" KIV_SERVER="$url"
mkdir -p "$HOME"
run() {
  echo
  echo "\$ kiv $*"
  "$kiv" "$@"
}

echo "kiv-server is listening on $url (data in $work/server-data)"
run version
run login --email demo@example.test
run whoami

demo="$work/demo"
mkdir -p "$demo/notes" "$demo/photos"
printf '# Hello from Kiv\n' >"$demo/README.md"
printf 'Plan for the week\n' >"$demo/notes/plan.txt"
printf 'not really a picture\n' >"$demo/photos/cat.png"
printf 'ignore:\n  - "*.tmp"\nfiles:\n  README.md:\n    caption: "Start here"\n' >"$demo/_kiv.yml"
printf 'scratch\n' >"$demo/scratch.tmp"
cd "$demo"
run init --repo demo --name "Demo folder"
run repos
run status --remote
run sync

echo
echo "# A second device: another folder bound to the same repo."
laptop="$work/laptop"
mkdir -p "$laptop"
run init "$laptop" --repo demo
run sync "$laptop"

echo
echo "# Both sides edit notes/plan.txt; the laptop also adds a file."
printf 'Plan for the week (desk edit)\n' >"$demo/notes/plan.txt"
printf 'Plan for the week (laptop edit)\n' >"$laptop/notes/plan.txt"
printf 'Packing list\n' >"$laptop/notes/packing.txt"
run sync "$laptop"
run status --remote
run sync || echo "(sync stopped on the conflict, status $?)"
run sync --resolve keep-both
run sync
run --json sync "$laptop"
echo
echo "# The desk keeps its version as a private conflict copy; the laptop's version won the name."
ls -R "$demo" | sed 's/^/  /'
echo
echo "Published: $url/r/demo/ lists the repo's public files:"
curl -s "$url/r/demo/" | sed 's/^/  /'
