#!/usr/bin/env bash
# Starts a private kiv-server on loopback (with dev sign-in) and KivTray against it, with a
# temporary HOME so nothing touches your own configuration. Sign in with any address.
set -euo pipefail
build=${1:-build}
source "$(dirname "$0")/private-server.sh" "$build"
echo "kiv-server is listening on $url"

# KivTray runs the kiv that stands beside it first.
ln -sf "$PWD/$build/cli/kiv" "$build/tray/kiv"
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" KIV_SERVER="$url" "$build/tray/KivTray"
