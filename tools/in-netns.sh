#!/usr/bin/env bash
# in-netns.sh <command> [args...]
# Runs a command in a network namespace of its own with only loopback up, so tests that bind
# the program's fixed ports or send broadcasts never meet another test or the host's network.
# The namespace dies with the command. Works as root and unprivileged (a user namespace maps
# the caller to root inside).
set -euo pipefail
if (($# == 0)); then
  echo "usage: in-netns.sh <command> [args...]" >&2
  exit 2
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' in-netns "$@"
