#!/usr/bin/env bash
# Installs the Debian packages Karvelt needs, only those missing. Quick when all are present.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libfftw3-dev zlib1g-dev nlohmann-json3-dev libsodium-dev
  libicu-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing: clang with its sanitizer runtimes
  clang libclang-rt-14-dev
  # independent numeric checks
  python3 python3-numpy
  # page-script tests
  nodejs
  # house checks (formatting; prettier comes from dravik/page's lock file)
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages for page-script tests and the page-format check, from the lock file.
here=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$here"/tools/node "$here"/dravik/page; do
  if [[ -f "$dir/package-lock.json" && ( ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules" ) ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
done
