#!/usr/bin/env bash
# Installs what is missing, builds Pandrel and its Debian package build/pandrel_<version>_<arch>.deb
# (install it with: sudo apt-get install ./build/pandrel_*.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build
cd build
cpack -G DEB
