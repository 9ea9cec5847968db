#!/usr/bin/env bash
# The main job, end to end against the built programs.
set -euo pipefail
build=${1:-build}
kiv="$build/cli/kiv"

echo "\$ kiv version"
"$kiv" version
