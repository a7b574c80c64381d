#!/usr/bin/env bash
# Checks what installing the program gives a desktop, from the main build
# folder (which the main suite has just built):
# - `cmake --install` into a scratch root (DESTDIR) installs exactly the
#   expected files; the program there answers --version; the icon sizes are
#   what their folders say; the desktop entry's Exec, TryExec and Icon point at
#   installed files; desktop-file-validate and appstreamcli pass;
# - under Xvfb the installed program's window has the class the desktop entry
#   names (StartupWMClass) and an icon;
# - scripts/package builds the .deb, whose files are those of the scratch root,
#   whose Depends hold what Qt loads at run time, and on which lintian reports
#   no error (its whole output is shown).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
build_in "$BUILD" -- telvora telvora_package_files

WORK="$BUILD/package-check"
ROOT_DIR="$WORK/root"
rm -rf "$WORK"
mkdir -p "$WORK"
fail() { echo "package check: $*" >&2; exit 1; }

version=$(sed -nE 's/^set\(CPACK_PACKAGE_VERSION "([^"]+)"\)$/\1/p' "$BUILD/CPackConfig.cmake")
app_id=$(sed -nE 's/^set\(TELVORA_APP_ID (.*)\)$/\1/p' "$ROOT/cmake/TelvoraDesktop.cmake")
[[ -n "$version" && -n "$app_id" ]] || fail "cannot read the version or the desktop id"

# ---- the installed tree
DESTDIR="$ROOT_DIR" cmake --install "$BUILD" --prefix /usr >"$WORK/install.log"
(cd "$ROOT_DIR" && find . -type f -o -type l | sed 's|^\./|/|' | LC_ALL=C sort) >"$WORK/installed.txt"
LC_ALL=C sort >"$WORK/expected.txt" <<LIST
/usr/bin/telvora
/usr/share/applications/$app_id.desktop
/usr/share/doc/telvora/changelog.gz
/usr/share/doc/telvora/copyright
/usr/share/icons/hicolor/128x128/apps/telvora.png
/usr/share/icons/hicolor/256x256/apps/telvora.png
/usr/share/icons/hicolor/48x48/apps/telvora.png
/usr/share/icons/hicolor/64x64/apps/telvora.png
/usr/share/icons/hicolor/scalable/apps/telvora.svg
/usr/share/man/man1/telvora.1.gz
/usr/share/metainfo/$app_id.metainfo.xml
LIST
echo "installed files:"
cat "$WORK/installed.txt"
diff -u "$WORK/expected.txt" "$WORK/installed.txt" || fail "the installed files differ from the expected ones"

# Answers without a display and without a HOME to write into.
got=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$WORK/no-home" QT_QPA_PLATFORM=xcb "$ROOT_DIR/usr/bin/telvora" --version)
[[ "$got" == "telvora $version" ]] || fail "the installed program says '$got' for --version, not 'telvora $version'"
[[ ! -e "$WORK/no-home" ]] || fail "--version touched the program's files"

for png in "$ROOT_DIR"/usr/share/icons/hicolor/*x*/apps/telvora.png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  file -b "$png" | grep -q "PNG image data, ${size/x/ x }," || fail "$png is not a ${size} PNG: $(file -b "$png")"
done

desktop="$ROOT_DIR/usr/share/applications/$app_id.desktop"
entry() { sed -nE "s/^$1=//p" "$desktop" | head -n 1; }
for key in Exec TryExec; do
  program=$(entry "$key" | awk '{print $1}')
  [[ "$program" == /* ]] || program="/usr/bin/$program"
  [[ -x "$ROOT_DIR$program" ]] || fail "the desktop entry's $key ($(entry "$key")) is not the installed program"
done
icon=$(entry Icon)
[[ -f "$ROOT_DIR/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]] || fail "no installed icon named '$icon'"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$ROOT_DIR/usr/share/metainfo/$app_id.metainfo.xml" \
  || fail "the metainfo does not launch $app_id.desktop"
desktop-file-validate "$desktop"
appstreamcli validate --no-net "$ROOT_DIR/usr/share/metainfo/$app_id.metainfo.xml"

# ---- the window, under a private X server and HOME
wm_class=$(entry StartupWMClass)
mkdir -p "$WORK/home"
cat >"$WORK/window.sh" <<'PROBE'
set -u
"$PROGRAM" & pid=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --classname "$WM_CLASS" | head -n 1)
if [[ -n "$window" ]]; then
  xprop -id "$window" WM_CLASS
  xprop -id "$window" _NET_WM_ICON | head -n 1
fi
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 0
PROBE
probe=$(env -u WAYLAND_DISPLAY HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/telvora-package-check QT_QPA_PLATFORM=xcb \
  PROGRAM="$ROOT_DIR/usr/bin/telvora" WM_CLASS="$wm_class" \
  timeout 60 xvfb-run -a bash "$WORK/window.sh" 2>"$WORK/window.log" || true)
echo "$probe"
grep -qx "WM_CLASS(STRING) = \"[^\"]*\", \"$wm_class\"" <<<"$probe" \
  || fail "no window of class '$wm_class' (StartupWMClass) appeared; see $WORK/window.log"
grep -q "^_NET_WM_ICON(CARDINAL) = " <<<"$probe" || fail "the window has no icon"

# ---- the package
deb=$("$ROOT/scripts/package" | tail -n 1)
[[ "$deb" == "$BUILD/telvora_${version}_amd64.deb" ]] || fail "the package is '$deb', not $BUILD/telvora_${version}_amd64.deb"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | LC_ALL=C sort >"$WORK/packaged.txt"
diff -u "$WORK/installed.txt" "$WORK/packaged.txt" || fail "the package's files differ from the installed tree"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libqt6sql6-sqlite qt6-qpa-plugins libqt6widgets6 libqt6keychain1 'libssl3[a-z0-9]*'; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed"
done
status=0
lintian --fail-on error "$deb" >"$WORK/lintian.log" 2>&1 || status=$?
echo "lintian:"
grep -v '^running with root privileges' "$WORK/lintian.log" || echo "(no tags)"
((status == 0)) || fail "lintian reports errors on $deb"
echo "package: $(basename "$deb") built, installed tree and window checked, lintian without errors"
