#!/usr/bin/env bash
# Installs the Debian packages Karvelt needs, only those missing. Quick when all are present.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libfftw3-dev zlib1g-dev nlohmann-json3-dev libsodium-dev
  libicu-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev
  # update client tests: a throw-away certificate authority for the local HTTPS server
  openssl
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
  # audio: PulseAudio (also serving PipeWire) and ALSA, a private daemon for the audio tests
  libpulse-dev libasound2-dev libasound2-plugins pulseaudio pulseaudio-utils
  # window, tray, web view, QR codes
  libgtk-3-dev libayatana-appindicator3-dev libwebkit2gtk-4.1-dev libqrencode-dev
  # the GL renderer the web view would paint with (libepoxy)
  libepoxy-dev
  # QR codes read back in tests: the SVG rendered to PNG and decoded
  librsvg2-bin zbar-tools
  # desktop integration: file association, start at login, opening links
  libglib2.0-bin shared-mime-info desktop-file-utils xdg-utils
  # display and session for window tests: a private Xvfb and D-Bus session, synthetic input
  xvfb xauth dbus-daemon dbus-x11 xdotool
  # the window's accessibility tree read in tests: the AT-SPI bus and its client library
  at-spi2-core libatspi2.0-dev
  # network namespaces for process tests
  iproute2 util-linux
  # browser tests
  chromium
  # console exchange (OSC) and its independent decoders; Compass file reader
  liblo-dev liblo-tools python3-pyqt5
  # the interface font and its conversion to woff2
  fonts-inter-variable woff2
)

# One query for the whole list: a query for each package took seconds on a busy machine. A name
# dpkg does not know is left out of its answer (and makes it exit 1), so it counts as missing.
declare -A installed=()
while read -r name state; do
  if [[ $state == installed ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [[ -z ${installed[$p]:-} ]]; then missing+=("$p"); fi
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
