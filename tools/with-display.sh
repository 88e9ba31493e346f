#!/usr/bin/env bash
# with-display.sh <command> [args...]
# Runs a command with a private X display and a D-Bus session of its own. Each run takes a display
# number no other run holds, under a lock file kept for the whole run: Xvfb writes its compiled
# keymap to a file named after the number in a folder every server shares, and servers in network
# namespaces of their own would otherwise all pick :0 and remove each other's keymap while it is
# read. Xvfb reports on a descriptor when it is ready (-displayfd); the command runs under
# dbus-run-session with DISPLAY set, and that Xvfb is stopped by its process id afterwards. The
# exit status is the command's; when Xvfb cannot start, the run fails (it never goes on without a
# display).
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

# Takes the first free number from `from` on; its lock stays held on descriptor `lock`.
lock=
take_number() {
  local n
  for ((n = $1; n < 1000; n++)); do
    exec {lock}>"/tmp/kv-display-$n.lock"
    if flock -n "$lock"; then
      number=$n
      return 0
    fi
    exec {lock}>&-
  done
  return 1
}

# A server outside these locks may hold a number: the next one is tried then.
display=
number=199
for attempt in 1 2 3; do
  take_number $((number + 1)) || break
  rm -f "$tmp/display"
  mkfifo "$tmp/display"
  Xvfb ":$number" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp \
    3>"$tmp/display" 2>"$tmp/xvfb.log" {lock}>&- &
  xvfb_pid=$!
  read -r -t 30 display <"$tmp/display" || true
  [[ -n "$display" ]] && break
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
  exec {lock}>&-
done
if [[ -z "$display" ]]; then
  echo "with-display.sh: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2 || true
  exit 1
fi

export DISPLAY=":$display"
# GTK's settings in memory: a settings service the bus starts for a file chooser can outlive the
# command and keep its output open, so the run would not end when the command does.
export GSETTINGS_BACKEND=memory
status=0
dbus-run-session -- "$@" {lock}>&- || status=$?
exit "$status"
