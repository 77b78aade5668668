#!/usr/bin/env bash
# Runs a command with a private X server (Xvfb) and, unless one is already there, a private
# session bus. Used by the test suite and for screenshots; everything it starts ends with it.
#   tools/with-display.sh COMMAND [ARGS...]
set -euo pipefail

if [ -z "${QM_IN_SESSION_BUS:-}" ] && [ -z "${QM_KEEP_BUS:-}" ]; then
  export QM_IN_SESSION_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi

fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$fifo_dir/display" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display_number <"$fifo_dir/display"
trap 'kill $xvfb_pid 2>/dev/null; wait $xvfb_pid 2>/dev/null; rm -rf "$fifo_dir"' EXIT

export DISPLAY=":$display_number"
export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
export GSETTINGS_BACKEND=memory
export LC_ALL=C.UTF-8
"$@"
