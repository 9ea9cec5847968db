#!/usr/bin/env bash
# Installs the build tree as /usr into a scratch root (DESTDIR) and checks what landed there:
# every file in its place, the programs run, the manual pages render without warnings, the
# completions load in bash, zsh and fish, the desktop file, metainfo and systemd unit pass their
# validators, and KivTray's way of finding kiv finds the installed one beside it.
#   install_test.sh BUILD_DIR VERSION [FIND_KIV]
# FIND_KIV is tests/install/find_kiv.cpp built; without it (no tray) that check is left out.
set -uo pipefail

build=$1
version=$2
find_kiv=${3:-}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! DESTDIR="$root" cmake --install "$build" --prefix /usr >"$root.log" 2>&1; then
  cat "$root.log"
  rm -f "$root.log"
  echo "FAIL: cmake --install"
  exit 1
fi
rm -f "$root.log"

tray=0
[ -n "$find_kiv" ] && tray=1

# --- every file where it belongs ---------------------------------------------------------------
expected=(
  usr/bin/kiv
  usr/sbin/kiv-server
  lib/systemd/system/kiv-server.service
  etc/default/kiv-server
  usr/share/doc/kiv/copyright usr/share/doc/kiv-server/copyright
  usr/share/man/man1/kiv.1.gz
  usr/share/man/man8/kiv-server.8.gz
  usr/share/bash-completion/completions/kiv
  usr/share/zsh/vendor-completions/_kiv
  usr/share/fish/vendor_completions.d/kiv.fish
)
if [ $tray = 1 ]; then
  expected+=(
    usr/bin/KivTray
    usr/share/applications/org.kiv.KivTray.desktop
    usr/share/icons/hicolor/scalable/apps/org.kiv.KivTray.svg
    usr/share/metainfo/org.kiv.KivTray.metainfo.xml
    usr/share/doc/kiv-tray/copyright
    usr/share/man/man1/KivTray.1.gz
  )
fi
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "not installed: /$f"
done
# Nothing lands under /usr/etc or /usr/lib/systemd, where neither dpkg nor systemd would look for it.
for wrong in usr/etc usr/lib/systemd; do
  [ -e "$root/$wrong" ] && fail "installed under /$wrong: $(cd "$root" && find "$wrong" -type f)"
done

# --- the programs run ---------------------------------------------------------------------------
out=$("$root/usr/bin/kiv" version 2>&1) || fail "kiv version exited $?"
[ "$out" = "kiv v$version" ] || fail "kiv version printed '$out', expected 'kiv v$version'"
"$root/usr/sbin/kiv-server" --help >/dev/null 2>&1 || fail "kiv-server --help exited $?"

# --- manual pages: groff renders each without a warning ----------------------------------------
pages=$(cd "$root" && find usr/share/man -type f 2>/dev/null | sort)
for page in $pages; do
  warnings=$(zcat -f "$root/$page" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$page: groff: $warnings"
done

# --- completions load and complete kiv's commands ----------------------------------------------
bash_script=$root/usr/share/bash-completion/completions/kiv
if [ -f "$bash_script" ]; then
  # Completing "kiv sy" through whatever function the script registered offers "sync".
  words=$(bash --norc --noprofile -c '
    source "$1" || exit 1
    registered=$(complete -p kiv) || exit 1
    fn=$(sed -n "s/.*-F \([^ ]*\) .*/\1/p" <<<"$registered")
    [ -n "$fn" ] || exit 1
    COMP_WORDS=(kiv sy) COMP_CWORD=1 COMP_LINE="kiv sy" COMP_POINT=6
    "$fn" kiv sy kiv
    printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_script" 2>&1)
  grep -qx sync <<<"$words" || fail "bash completion of 'kiv sy' gave: $words"
fi
zsh_script=$root/usr/share/zsh/vendor-completions/_kiv
if [ -f "$zsh_script" ]; then
  # compinit registers the file for kiv from its #compdef line; autoload +X parses it.
  out=$(zsh -f -c '
    fpath=("$1" $fpath)
    autoload -Uz compinit && compinit -u -D || exit 1
    [[ ${_comps[kiv]} == _kiv ]] || { print "kiv is completed by: ${_comps[kiv]:-nothing}"; exit 1; }
    autoload +X _kiv' _ "$(dirname "$zsh_script")" 2>&1) || fail "zsh completion: $out"
fi
fish_script=$root/usr/share/fish/vendor_completions.d/kiv.fish
if [ -f "$fish_script" ]; then
  words=$(fish --no-config -c 'source $argv[1]; and complete -C"kiv sy"' "$fish_script" 2>&1)
  grep -q "^sync" <<<"$words" || fail "fish completion of 'kiv sy' gave: $words"
fi

# --- desktop file, metainfo ---------------------------------------------------------------------
if [ $tray = 1 ]; then
  out=$(desktop-file-validate "$root/usr/share/applications/org.kiv.KivTray.desktop" 2>&1) ||
    fail "desktop-file-validate: $out"
  [ -z "$out" ] || fail "desktop-file-validate: $out"
  out=$(appstreamcli validate --no-net "$root/usr/share/metainfo/org.kiv.KivTray.metainfo.xml" 2>&1) ||
    fail "appstreamcli validate: $out"
  # The icon the desktop file names is the one installed.
  grep -qx "Icon=org.kiv.KivTray" "$root/usr/share/applications/org.kiv.KivTray.desktop" ||
    fail "the desktop file does not name the icon org.kiv.KivTray"
fi

# --- the systemd unit ---------------------------------------------------------------------------
unit=$root/lib/systemd/system/kiv-server.service
if [ -f "$unit" ]; then
  grep -qx 'ExecStart=/usr/sbin/kiv-server .*' "$unit" || fail "ExecStart does not run /usr/sbin/kiv-server"
  grep -q '^EnvironmentFile=-/etc/default/kiv-server$' "$unit" || fail "the unit does not read /etc/default/kiv-server"
  # systemd-analyze checks that ExecStart's program exists, so it reads a copy that runs the
  # program from the scratch root; everything else is verified as installed.
  mkdir -p "$root/verify"
  sed "s|^ExecStart=/usr/sbin/|ExecStart=$root/usr/sbin/|" "$unit" >"$root/verify/kiv-server.service"
  out=$(systemd-analyze verify --man=no "$root/verify/kiv-server.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  # The settings file sets the variables the unit expands.
  for var in KIV_SERVER_LISTEN KIV_SERVER_OPTS; do
    grep -q "\$$var\|\${$var}" "$unit" || fail "the unit does not use $var"
    grep -q "^$var=" "$root/etc/default/kiv-server" || fail "/etc/default/kiv-server does not set $var"
  done
fi

# --- KivTray finds the installed kiv beside it, with no setting ---------------------------------
if [ $tray = 1 ]; then
  cp "$find_kiv" "$root/usr/bin/find_kiv"
  out=$(env -i HOME="$root" PATH=/usr/bin:/bin "$root/usr/bin/find_kiv" 2>&1) || fail "find_kiv: $out"
  [ "$out" = "$root/usr/bin/kiv"$'\n'"kiv v$version" ] ||
    fail "KivTray's lookup from $root/usr/bin gave: $out"
fi

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install tree: all checks passed"
