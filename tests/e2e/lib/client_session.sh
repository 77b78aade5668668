# Sourced by the end-to-end tests that run the real program under a private X server, against
# the local control server, with stand-ins for pkexec and ip on PATH and for awg-quick in the
# helper's program folder (the real tunnel helper from the build tree runs). The caller sets
# `build`, `src` and `script` (its own path) and defines skip() and fail() first.
#
# Gives: work (scratch folder), bin (stand-ins), real_ip, api and origin (the control server),
# scenario JSON, start_wm, start_app NAME [ARGS] (sets app_pid, xid and state), stop_app,
# wait_state COND [SECONDS], badges, at COMMAND ARGS (tests/e2e/lib/atspi_driver.py on the
# program), shot NAME.
# The program reports what its home screen shows as JSON lines on QUENMARROW_TEST_STATE_FD.

if [ -z "${DISPLAY:-}" ]; then
  exec "$src/tools/with-display.sh" bash "$script" "$build"
fi
[ "$(id -u)" -eq 0 ] || skip "the real tunnel helper writes root's copies under /run"
# The client learns of its tunnel's interface from the kernel: the stand-in awg-quick makes a
# real one (a tun device), in a network namespace of this run's own, with the control server
# on its loopback.
if [ -z "${QM_CLIENT_SESSION_NETNS:-}" ]; then
  command -v unshare >/dev/null || skip "unshare is not installed"
  QM_CLIENT_SESSION_NETNS=1 exec unshare -n -- bash "$script" "$build"
fi
real_ip=$(command -v ip) || skip "ip is not installed"
"$real_ip" link set lo up || skip "cannot make a network namespace here"
for p in xdotool xprop openbox python3 flock; do
  command -v "$p" >/dev/null || skip "$p is not installed (tools/install-deps.sh)"
done
# The program is driven as assistive technology drives it: over the accessibility bus.
[ -n "${AT_SPI_BUS_ADDRESS:-}" ] || skip "no accessibility bus (run under tools/with-display.sh)"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi is not installed (tools/install-deps.sh)"
app=$build/quenmarrow_vpn
[ -x "$app" ] && [ -x "$build/helpers/tunnel_helper" ] || skip "build quenmarrow_vpn and tunnel_helper first"

# The tunnel's fixed /tmp paths are shared with the other tunnel tests.
exec 9>/run/lock/quenmarrow_tunnel_paths.lock
flock -w 300 9 || skip "another tunnel test holds the lock"

work=$(mktemp -d)
pids=()
# The client writes its tunnel files at their fixed /tmp paths; those this run creates go
# again at its end, so the next tunnel test finds the machine as it was.
tunnel_files=(/tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh)
created=()
for f in "${tunnel_files[@]}"; do [ -e "$f" ] || created+=("$f"); done
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  # The program leaves the tunnel up when killed; take root's copies down through the helper.
  PATH="$bin:$PATH" "$build/helpers/tunnel_helper" down /tmp/quenmarrow_conf/quenmarrow_vpn.conf >/dev/null 2>&1
  rm -rf "$work"
  for f in "${created[@]}"; do rm -rf "$f"; done
}
trap cleanup EXIT

# Stand-ins: pkexec runs the tunnel helper (as this user) and nothing else; awg-quick makes
# and removes the interface; ip answers the route probe.
bin=$work/bin
mkdir -p "$bin" "$work/root/run" "$work/root/etc/amnezia" "$work/root/usr/bin"
cat >"$bin/pkexec" <<EOF
#!/bin/bash
echo "pkexec \$*" >>"$work/calls.log"
case "\$(basename "\$1")" in
  tunnel_helper) sleep "\$(cat "$work/pkexec_delay" 2>/dev/null || echo 0)"; unset PKEXEC_UID
    # Held: "up" waits until the test writes to the gate.
    if [ "\$2" = up ] && [ -e "$work/hold_up" ]; then echo "held \$2" >>"$work/calls.log"; cat "$work/gate" >/dev/null; fi
    # The helper's root-side directories go under the test's own folder, never /run or /etc.
    QUENMARROW_HELPER_ROOT="$work/root" exec "\$@" ;;
esac
exit 0
EOF
# The helper looks for awg-quick in the system's program folders, here under its root.
cat >"$work/root/usr/bin/awg-quick" <<EOF
#!/bin/bash
echo "awg-quick \$*" >>"$work/calls.log"
case "\$1" in
  up) "$real_ip" tuntap add dev quenmarrow_vpn mode tun ;;
  down) "$real_ip" link del quenmarrow_vpn ;;
esac
exit 0
EOF
cat >"$bin/ip" <<EOF
#!/bin/bash
case "\$1 \$2" in
  "route show") echo "default via 192.0.2.1 dev eth0 proto dhcp metric 100" ;;
esac
exit 0
EOF
chmod +x "$bin"/*
chmod 755 "$work/root/usr/bin/awg-quick" "$work/root/usr/bin"

"$build/tools/quenmarrow_control_server" --port 0 >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
api=$(sed -n 's/^listening on //p' "$work/server.out" | head -1)
[ -n "$api" ] || { cat "$work/server.err"; skip "the control server did not start"; }
origin=${api%/api/v1}

scenario() {
  python3 -c 'import sys, urllib.request as u
u.urlopen(u.Request(sys.argv[1], sys.argv[2].encode(), {"Content-Type": "application/json"}), timeout=5)' \
    "$origin/__control/scenario" "$1"
}

source "$src/tests/e2e/lib/first_frame.sh"

# A window manager (openbox), as a desktop has: it gives new windows the focus and can minimise.
# Ready once the root names a check window that exists: a property left by an earlier window
# manager names a window that is gone, and the program's window would then wait for nobody.
start_wm() {
  local id
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    id=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null)
    id=${id##*window id # }
    [[ "$id" == 0x* ]] && xprop -id "$id" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the window manager did not start"
}

# Where a program that never drew its first frame stands: its process state and, where gdb is
# installed, each thread's stack. A failure then says why instead of only that it waited.
app_diagnosis() {
  ps -o pid,stat,wchan:32,etime,cmd -p "$app_pid" --ppid "$app_pid" 2>&1
  command -v gdb >/dev/null || return 0
  local p
  for p in $(pgrep -P "$app_pid") "$app_pid"; do
    timeout 30 gdb -p "$p" -batch -ex "thread apply all bt 20" 2>/dev/null | grep -E '^(Thread|#)'
  done
}

# Starts the program with its own config directory; sets app_pid, xid (the window) and state
# (its report).
start_app() {
  local name=$1
  shift
  state=$work/$name.state
  local ready=$work/$name.ready
  : >"$state"
  : >"$ready"
  mkdir -p "$work/$name-run" "$work/$name-home"
  chmod 700 "$work/$name-run"
  (
    exec 5>>"$state" 6>>"$ready"
    env PATH="$bin:$PATH" QUENMARROW_API_URL="$api" QUENMARROW_READY_FD=6 QUENMARROW_TEST_STATE_FD=5 \
      XDG_CONFIG_HOME="$work/$name-config" HOME="$work/$name-home" XDG_RUNTIME_DIR="$work/$name-run" \
      DBUS_SESSION_BUS_ADDRESS=disabled: "$app" "$@"
  ) &
  app_pid=$!
  pids+=("$app_pid")
  wait_first_frame "$ready" || {
    fail "$name: no first frame"
    app_diagnosis
    return 1
  }
  # One AT-SPI client for the program's life, following its focus as a screen reader does.
  coproc ATSPI { exec /usr/bin/python3 "$src/tests/e2e/lib/atspi_driver.py" --serve "$app_pid" 2>>"$work/atspi.err"; }
  pids+=("$ATSPI_PID")
}
stop_app() {
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  if [ -n "${ATSPI_PID:-}" ]; then
    kill "$ATSPI_PID" 2>/dev/null
    wait "$ATSPI_PID" 2>/dev/null
  fi
}

# The program as a screen reader sees it: at [--timeout S] COMMAND ARGS (the commands of
# tests/e2e/lib/atspi_driver.py). Prints what the command gives; a failure says why on stderr.
at() {
  local timeout=15 reply
  if [ "$1" = --timeout ]; then
    timeout=$2
    shift 2
  fi
  python3 -c 'import json, sys; print(json.dumps([float(sys.argv[1])] + sys.argv[2:], ensure_ascii=False))' \
    "$timeout" "$@" >&"${ATSPI[1]}" || { echo "atspi: the driver is gone" >&2; return 1; }
  read -r reply <&"${ATSPI[0]}" || { echo "atspi: the driver is gone: $(cat "$work/atspi.err")" >&2; return 1; }
  python3 -c 'import json, sys
a = json.loads(sys.argv[1])
if a["ok"]:
    if a["out"]: print(a["out"])
else:
    print("atspi: " + a["out"], file=sys.stderr)
sys.exit(0 if a["ok"] else 1)' "$reply"
}

# Waits until the last reported state matches the Python condition on `s`; prints that line.
wait_state() {
  local cond=$1 secs=${2:-15}
  python3 - "$state" "$cond" "$secs" <<'PY'
import json, sys, time
path, cond, secs = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.time() + secs
while time.time() < end:
    lines = [l for l in open(path, encoding="utf-8").read().splitlines() if l.strip()]
    if lines:
        s = json.loads(lines[-1])
        if eval(cond):
            print(lines[-1])
            sys.exit(0)
    time.sleep(0.05)
print("last state:", lines[-1] if lines else "(none)", file=sys.stderr)
sys.exit(1)
PY
}
# Every badge the screen showed, in order, without repeats.
badges() {
  python3 - "$state" <<'PY'
import json, sys
out = []
for l in open(sys.argv[1], encoding="utf-8"):
    if l.strip():
        b = json.loads(l)["badge"]
        if not out or out[-1] != b:
            out.append(b)
print(" > ".join(out))
PY
}
# With QM_SCREENSHOTS=DIR: the program's window as it is now, with any dialog over it.
shot() {
  [ -n "${QM_SCREENSHOTS:-}" ] || return 0
  mkdir -p "$QM_SCREENSHOTS"
  sleep 0.4  # what was just asked for is drawn (screenshots only; no test waits this way)
  local x y w h
  read -r x y w h < <(xwininfo -id "$xid" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$QM_SCREENSHOTS/$1.png"
}
