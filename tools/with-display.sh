#!/usr/bin/env bash
# with-display.sh <command> [args...]
# Runs a command with a private X display and a D-Bus session of its own. Xvfb chooses a free
# display number itself and reports it on a descriptor (-displayfd), so runs in parallel never
# race for a number; the command runs under dbus-run-session with DISPLAY set, and that Xvfb is
# stopped by its process id afterwards. The exit status is the command's; when Xvfb cannot start,
# the run fails (it never goes on without a display).
set -euo pipefail
if (($# == 0)); then
  echo "usage: with-display.sh <command> [args...]" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kv-display-XXXXXX")
xvfb_pid=
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
display=
read -r -t 30 display <"$tmp/display" || true
if [[ -z "$display" ]]; then
  echo "with-display.sh: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2 || true
  exit 1
fi

export DISPLAY=":$display"
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
