#!/usr/bin/env bash
# Installs what is missing, builds Pandrel as Debian builds its packages (build type None with the
# flags of dpkg-buildflags, hardening on, no -Werror) in build-deb/, and makes the Debian package
# build-deb/pandrel_<version>_<arch>.deb, checked with lintian
# (install it with: sudo apt-get install ./build-deb/pandrel_*.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
  cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=None
cmake --build build-deb
cd build-deb
cpack -G DEB
lintian --tag-display-limit 0 pandrel_*.deb
