#!/usr/bin/env bash
# Builds the Debian packages from this build tree with cpack (as make package does, for /usr),
# unpacks them into a scratch root and checks them: the programs run from there (kiv signs in to
# the unpacked kiv-server on 127.0.0.1), the control data is right (kiv-tray depends on this very
# kiv; dpkg-shlibdeps filled in the libraries), and lintian finds nothing but what
# packaging/lintian-overrides names.
#   package_test.sh BUILD_DIR DEB_VERSION
set -uo pipefail

build=$1
version=$2
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The build tree may be configured for another prefix (make test's is /usr/local); the packages
# are for /usr whatever it is.
if ! (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_INSTALL_PREFIX=/usr -D CPACK_PACKAGING_INSTALL_PREFIX=/usr >cpack.log 2>&1); then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi

arch=$(dpkg --print-architecture)
packages=(kiv kiv-server)
grep -q '^set(CPACK_COMPONENTS_ALL .*tray' "$build/CPackConfig.cmake" && packages+=(kiv-tray)
debs=()
for p in "${packages[@]}"; do
  deb=$work/out/${p}_${version}_$arch.deb
  if [ -f "$deb" ]; then
    debs+=("$deb")
  else
    fail "no package $(basename "$deb") (made: $(cd "$work/out" && ls ./*.deb 2>/dev/null))"
  fi
done
[ ${#debs[@]} -eq ${#packages[@]} ] || exit 1

# --- control data -------------------------------------------------------------------------------
field() { dpkg-deb -f "$work/out/${1}_${version}_$arch.deb" "$2"; }
# Each dependency: a name that dpkg-shlibdeps derived from the linked libraries shows it ran.
declare -A needs=(
  [kiv]="libc6 libcurl4 libssl3 libyaml-cpp0.7 libstdc++6"
  [kiv-server]="libc6 libsqlite3-0 libpq5 libssl3 libstdc++6"
  [kiv-tray]="libc6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6quick6 libqt6svg6 qt6-qpa-plugins qml6-module-qtquick-controls"
)
for p in "${packages[@]}"; do
  depends=$(field "$p" Depends)
  names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
  for need in ${needs[$p]}; do
    grep -qxF "$need" <<<"$names" || fail "$p does not depend on $need: $depends"
  done
done
if [[ " ${packages[*]} " == *" kiv-tray "* ]]; then
  tr ',' '\n' <<<"$(field kiv-tray Depends)" | sed 's/^ *//' | grep -qxF "kiv (= $version)" ||
    fail "kiv-tray does not depend on kiv (= $version): $(field kiv-tray Depends)"
fi
# Every dependency names a package apt knows (a misspelt run-time dependency would fail here).
out=$(apt-get -s -q install "${debs[@]}" 2>&1) || fail "apt-get cannot resolve the packages' dependencies: $out"
[ "$(dpkg-deb --ctrl-tarfile "$work/out/kiv-server_${version}_$arch.deb" | tar -xO ./conffiles)" = \
  /etc/default/kiv-server ] || fail "kiv-server's conffiles is not /etc/default/kiv-server"
for p in "${packages[@]}"; do
  # Stripped: no symbol table left in any ELF file.
  dpkg-deb -x "$work/out/${p}_${version}_$arch.deb" "$work/$p"
  while IFS= read -r -d '' f; do
    if file -b "$f" | grep -q '^ELF' && readelf -S "$f" | grep -q ' \.symtab '; then
      fail "$p: ${f#"$work/$p"} is not stripped"
    fi
  done < <(find "$work/$p" -type f -print0)
done

# Each file a full install makes is in exactly one package: an install rule outside the three
# components would leave its file out of every package, and two packages holding one file
# cannot be installed together.
if DESTDIR="$work/full" cmake --install "$build" --prefix /usr >/dev/null 2>&1; then
  (cd "$work/full" && find . -type f | sort) >"$work/full.list"
  for p in "${packages[@]}"; do (cd "$work/$p" && find . -type f ! -path './usr/share/lintian/*'); done |
    sort >"$work/packaged.list"
  dups=$(uniq -d "$work/packaged.list")
  [ -z "$dups" ] || fail "in more than one package: $dups"
  missing=$(comm -23 "$work/full.list" <(uniq "$work/packaged.list"))
  [ -z "$missing" ] || fail "installed but in no package: $missing"
  extra=$(comm -13 "$work/full.list" <(uniq "$work/packaged.list"))
  [ -z "$extra" ] || fail "packaged but not installed: $extra"
else
  fail "cmake --install"
fi
declare -A holds=(
  [kiv]="usr/bin/kiv usr/share/man/man1/kiv.1.gz usr/share/bash-completion/completions/kiv"
  [kiv-server]="usr/sbin/kiv-server lib/systemd/system/kiv-server.service etc/default/kiv-server"
  [kiv-tray]="usr/bin/KivTray usr/share/applications/org.kiv.KivTray.desktop usr/share/metainfo/org.kiv.KivTray.metainfo.xml"
)
for p in "${packages[@]}"; do
  for f in ${holds[$p]}; do
    [ -f "$work/$p/$f" ] || fail "$p does not hold /$f"
  done
done

# --- the unpacked programs ----------------------------------------------------------------------
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
out=$("$root/usr/bin/kiv" version 2>&1) || fail "kiv version exited $?"
[ "$out" = "kiv v${version%-*}" ] || fail "kiv version printed '$out'"

"$root/usr/sbin/kiv-server" --listen 127.0.0.1:0 --data "$work/data" --dev-login \
  >"$work/server.log" 2>&1 &
server_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^Listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/server.log")
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  fail "kiv-server did not start: $(cat "$work/server.log")"
else
  status=$(curl -s -o /dev/null -w '%{http_code}' "$url/api/auth/me")
  [ "$status" = 401 ] || fail "GET /api/auth/me without a token answered $status, expected 401"
  # The unpacked kiv signs in to the unpacked server and reads the account back.
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
  mkdir -p "$HOME"
  out=$("$root/usr/bin/kiv" --server "$url" login --email packaged@example.org </dev/null 2>&1) ||
    fail "kiv login exited $?: $out"
  out=$("$root/usr/bin/kiv" --server "$url" whoami 2>&1) || fail "kiv whoami exited $?: $out"
  grep -q "packaged@example.org" <<<"$out" || fail "kiv whoami printed: $out"
fi

# --- lintian ------------------------------------------------------------------------------------
# The packages carry their overrides (usr/share/lintian/overrides/PACKAGE); anything else at
# warning or error fails.
if ! out=$(lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" 2>&1); then
  fail "lintian: $out"
elif grep -Eq '^[EW]: ' <<<"$out"; then
  fail "lintian: $out"
fi

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "packages: all checks passed (${packages[*]})"
