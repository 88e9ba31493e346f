#!/usr/bin/env bash
# Set up, build and run every test. Exit status is non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
./tools/setup.sh
build=${KARVELT_BUILD_DIR:-build}
# Another clone of the same sources (CI builds a fresh one) hits the compiler cache: paths under
# the checkout count relative to it, and the build folder's own path is left out of the key.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# KARVELT_WERROR=1 (set by CI) makes every compiler warning an error; the value is passed on
# every run, so that a build folder follows the environment it is run in.
werror=OFF
[[ "${KARVELT_WERROR:-}" == 1 ]] && werror=ON
cmake -S . -B "$build" -G Ninja -DKV_WERROR="$werror"
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
