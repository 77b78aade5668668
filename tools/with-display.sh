#!/usr/bin/env bash
# Runs a command with a private X server (Xvfb), unless one is already there a private session
# bus, and the accessibility bus started from that session bus, as a desktop has them: every
# GTK program under it shows its widgets to AT-SPI clients (screen readers, the tests). Used by
# the test suite and for screenshots; everything it starts ends with it.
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
export GSETTINGS_BACKEND=memory
export LC_ALL=C.UTF-8

# The accessibility bus is D-Bus-activated from the session bus (at-spi2-core). On a bus of our
# own its launcher gets a runtime directory of this run, where it puts its socket: otherwise
# every run would share one socket under ~/.cache. (It gets no display: it would only publish
# the address on the root window, and complain when the X server ends first.) Its address is handed on
# explicitly, so that programs started without the session bus (the end-to-end tests start the
# client with DBUS_SESSION_BUS_ADDRESS=disabled:) find it too.
if [ -n "${QM_IN_SESSION_BUS:-}" ] && [ -z "${QM_A11Y_RUNTIME_DIR:-}" ]; then
  export QM_A11Y_RUNTIME_DIR="$fifo_dir/runtime"
  mkdir -m 700 "$QM_A11Y_RUNTIME_DIR"
  XDG_RUNTIME_DIR="$QM_A11Y_RUNTIME_DIR" dbus-update-activation-environment XDG_RUNTIME_DIR
fi
a11y_reply=$(timeout 20 dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
  org.a11y.Bus.GetAddress 2>&1) || {
  echo "with-display: no accessibility bus on the session bus (tools/install-deps.sh installs at-spi2-core): $a11y_reply" >&2
  exit 1
}
AT_SPI_BUS_ADDRESS=$(echo "$a11y_reply" | tr -d '[:space:]')
export AT_SPI_BUS_ADDRESS
"$@"
