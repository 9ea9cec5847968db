#!/usr/bin/env bash
# Installs every Debian package that building and testing Kiv needs, and nothing that is
# already there. Safe to run again.
set -euo pipefail

packages=(
  cmake g++ make pkg-config git ca-certificates curl openssl
  libcli11-dev nlohmann-json3-dev libcurl4-openssl-dev libyaml-cpp-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libsqlite3-dev libsimdjson-dev
  libpq-dev postgresql
  # OpenStack Swift with its S3 API: the object store the tests keep file contents in. The
  # tests run their own servers; the packages' services are not started (see below).
  swift swift-proxy swift-object swift-container swift-account
  # Manual pages and completions (groff, man-db, gzip, zsh, fish); packaging and its tests:
  # cpack's .deb files (dpkg-shlibdeps, file, strip), their checks (lintian, systemd-analyze
  # from systemd, appstreamcli, desktop-file-validate).
  groff-base man-db gzip zsh fish
  dpkg-dev file binutils lintian systemd appstream desktop-file-utils
)
if [ "${KIV_SETUP_TRAY:-1}" = 1 ]; then
  packages+=(
    qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qml6-module-qtqml
    qml6-module-qtquick qml6-module-qtquick-controls
    qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-templates
    qml6-module-qtqml-workerscript qml6-module-qttest qt6-svg-dev
    xvfb xauth trayer xdotool
  )
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Packages must not start their daemons (Swift's, rsyslog): where no policy says so already,
# one does for the length of the install.
policy=/usr/sbin/policy-rc.d
added_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  added_policy=1
fi
status=0
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
[ "$added_policy" = 1 ] && $sudo rm -f "$policy"
exit "$status"
