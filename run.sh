#!/usr/bin/env bash
# Set up, build and start Karvelt: the supervisor with its engine and web remote in the
# foreground, its log lines shown on the terminal, and with a display the window beside it.
# Ctrl-C ends them in order (as the end of a session would).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
./tools/setup.sh
build=${KARVELT_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j "$(nproc)" --target karvelt karvelt_window
karvelt="$build/karvelt"

# With a display, the window too (it shares this terminal, so Ctrl-C ends it as well).
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  "$karvelt" "$@" &
fi

# The supervisor logs to its daily file; follow it here while it runs.
logs="${XDG_CONFIG_HOME:-$HOME/.config}"
[[ "$logs" == /* ]] || logs="$HOME/.config"
logs="$logs/velmora/karvelt/config/logs"
day=$(date -u +%F)
# This shell becomes the supervisor below; tail follows the day's files for as long as it runs.
tail -n 0 -F --pid=$$ "$logs/karvelt-supervisor.$day.log" "$logs/karvelt-engine.$day.log" \
  "$logs/karvelt-web.$day.log" 2>/dev/null &
exec "$karvelt" --engine --supervise "$@"
