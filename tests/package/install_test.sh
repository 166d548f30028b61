#!/usr/bin/env bash
# install_test.sh CMAKE BUILD_DIR: installs the build into a temporary prefix, checks the layout, then
# starts the installed launcher under its own Xvfb: its window must come up and the program must still
# be running a few seconds later, with nothing on stderr from the program itself.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs inside the display: start, wait for the window, let it run, stop it.
if [ "${1:-}" = --in-display ]; then
  prefix=$2 work=$3
  HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config \
    XDG_CACHE_HOME=$work/home/cache "$prefix/bin/pandrel" 2>"$work/stderr" &
  pid=$!
  still_running() {
    kill -0 "$pid" 2>/dev/null && return
    status=0
    wait "$pid" || status=$?
    fail "pandrel ended on its own with status $status"
  }
  for ((i = 0; i < 300; i++)); do
    xdotool search --name '^Pandrel$' >/dev/null && break
    still_running
    sleep 0.2
  done
  ((i < 300)) || fail "no window titled Pandrel came up within a minute"
  sleep 3
  still_running
  kill "$pid"
  wait "$pid" || true
  exit 0
fi

cmake=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d)
# The web processes may still be writing their caches for a moment after the program has gone.
trap 'rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work"; }' EXIT
prefix=$work/prefix
mkdir -p "$work/home"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

app=$prefix/lib/pandrel
[ -x "$prefix/bin/pandrel" ] || fail "no launcher bin/pandrel"
[ -x "$app/pandrel" ] && [ -f "$app/pandrel" ] || fail "no executable lib/pandrel/pandrel"
for file in pandrel-imaging.so Bundle/index.windows.bundle Fonts/fusion_pixel_12px.ttf Fonts/fusion_pixel_12px.LICENSE.txt Pandrel.ico; do
  [ -s "$app/$file" ] || fail "lib/pandrel/$file is missing or empty"
done
for file in share/man/man1/pandrel.1.gz share/doc/pandrel/copyright share/doc/pandrel/changelog.gz; do
  [ -s "$prefix/$file" ] || fail "$file is missing or empty"
done
ls "$app"/Fonts/*.fnt1 >/dev/null 2>&1 || fail "no .fnt1 sample in lib/pandrel/Fonts"

desktop=$prefix/share/applications/pandrel.desktop
desktop-file-validate "$desktop" || fail "pandrel.desktop is not valid"
grep -qx 'Exec=pandrel' "$desktop" || fail "pandrel.desktop does not start the launcher"
grep -qx 'Icon=pandrel' "$desktop" || fail "pandrel.desktop names another icon"
metainfo=$prefix/share/metainfo/invalid.pandrel.Pandrel.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "the AppStream metainfo is not valid"
# The tree as a whole: the metainfo's launchable is the installed .desktop file.
appstreamcli validate-tree --no-net "$prefix" || fail "the installed AppStream data does not hold together"

icons=("$prefix"/share/icons/hicolor/*/apps/pandrel.png)
[ -f "${icons[0]}" ] || fail "no icon under share/icons/hicolor"
for icon in "${icons[@]}"; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  actual=$(identify -format '%m %wx%h' "$icon")
  [ "$actual" = "PNG $size" ] || fail "$icon is '$actual', not a $size PNG"
done

"$(dirname "$0")/../support/with-display.sh" "$0" --in-display "$prefix" "$work"
if grep '^pandrel:' "$work/stderr"; then fail "the installed program reported the errors above"; fi
# Its first start installed the pixel font for the user, where other programs find it.
installed=$work/home/data/fonts/fusion_pixel_12px.ttf
cmp -s "$installed" "$app/Fonts/fusion_pixel_12px.ttf" || fail "the first start did not install the pixel font"
found=$(HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CACHE_HOME=$work/home/cache \
  fc-list --format '%{file}\n' 'Fusion Pixel 12px Proportional zh_hans')
[ "$found" = "$installed" ] || fail "fontconfig finds '$found' for the pixel font's family, not $installed"
echo "installed layout and start-up are fine"
