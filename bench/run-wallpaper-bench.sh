#!/usr/bin/env bash
# Builds and runs the wallpaper conversion benchmark against Pillow, libvips, ImageMagick and the
# TurboJPEG floor; exits non-zero when the goal is not met. An argument picks pictures by name.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build --target wallpaper_bench
exec build/bench/wallpaper_bench "$@"
