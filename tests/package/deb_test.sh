#!/usr/bin/env bash
# deb_test.sh BUILD_DIR: builds the Debian package from the build with CPack into a folder of its
# own, runs lintian over it (no errors allowed), unpacks it into a clean root and checks what a
# packager and a user look for there: copyright, changelog, manual page, the font with its notices,
# the .desktop file and the AppStream metainfo.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work/out" -G DEB >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/pandrel_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no pandrel_*.deb"
deb=${debs[0]}

# lintian says it should not run as root; its findings are the same.
lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges' | tee "$work/lintian.log" ||
  true
if grep -q '^E:' "$work/lintian.log"; then fail "lintian reports errors"; fi

root=$work/root
dpkg-deb -x "$deb" "$root"
doc=$root/usr/share/doc/pandrel
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright" ||
  fail "copyright is not in the machine-readable format"
grep -q '^Files: usr/lib/pandrel/Fonts/fusion_pixel_12px.ttf' "$doc/copyright" ||
  fail "copyright does not cover the font"
grep -q 'SIL OPEN FONT LICENSE Version 1.1' "$doc/copyright" || fail "copyright lacks the OFL text"
version=$(dpkg-deb -f "$deb" Version)
zcat "$doc/changelog.gz" | head -1 | grep -q "^pandrel ($version) " || fail "changelog does not start with $version"

man=$root/usr/share/man/man1/pandrel.1.gz
[ -f "$man" ] || fail "no manual page"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man" 2>&1 >"$work/man.txt")
[ -z "$warnings" ] || fail "the manual page has formatting problems: $warnings"
for word in DBUS_SYSTEM_BUS_ADDRESS G_MESSAGES_DEBUG Pandrel-BlueZ LOCALAPPDATA PANDREL_ALLOW_AUTOMATION fusion_pixel_12px.ttf; do
  grep -q "$word" "$work/man.txt" || fail "the manual page does not mention $word"
done

desktop-file-validate "$root/usr/share/applications/pandrel.desktop" || fail "the packaged pandrel.desktop is not valid"
appstreamcli validate --no-net "$root/usr/share/metainfo/invalid.pandrel.Pandrel.metainfo.xml" ||
  fail "the packaged AppStream metainfo is not valid"
appstreamcli validate-tree --no-net "$root/usr" || fail "the packaged AppStream data does not hold together"

fonts=$root/usr/lib/pandrel/Fonts
[ -s "$fonts/fusion_pixel_12px.LICENSE.txt" ] || fail "the font's notices are not beside it"
family=$(fc-scan --format '%{family}' "$fonts/fusion_pixel_12px.ttf")
[ "$family" = "Fusion Pixel 12px Proportional zh_hans" ] || fail "the packaged font is '$family'"
cmp -s "$fonts/fusion_pixel_12px.ttf" "$build/app/Fonts/fusion_pixel_12px.ttf" ||
  fail "the packaged font differs from the staged one"
dpkg-deb -f "$deb" Depends | grep -q libwebkit2gtk-4.1 || fail "Depends lacks WebKitGTK: $(dpkg-deb -f "$deb" Depends)"
echo "the package is fine: $(basename "$deb")"
