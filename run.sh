#!/usr/bin/env bash
# Set up, build and run Karvelt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
./tools/setup.sh
build=${KARVELT_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j "$(nproc)" --target karvelt
exec "$build/karvelt" --version "$@"
