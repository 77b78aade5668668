#!/bin/bash
# The real program under a private X server, against the local control server, with stand-ins
# for pkexec and ip on PATH and for awg-quick in the helper's program folder (the real tunnel
# helper from the build tree runs):
#  1. sign in with the demo account, see the servers, press the power button: "Подключение…",
#     then "Подключено"; press again: "Отключено";
#  2. with a stored token, --autostart connects the last server by itself and minimises the
#     window (under openbox, since only a window manager can iconify it).
# The home screen reports what it shows as JSON lines on QUENMARROW_TEST_STATE_FD.
# With QM_SCREENSHOTS=DIR the login screen and the home screen states are saved there.
#
# Usage: home_flow.sh BUILD_DIR   (exit 77: cannot run here)
set -uo pipefail

build=$(cd "${1:?usage: home_flow.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "SKIP: $*"; exit 77; }
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if [ -z "${DISPLAY:-}" ]; then
  exec "$src/tools/with-display.sh" bash "$0" "$build"
fi
[ "$(id -u)" -eq 0 ] || skip "the real tunnel helper writes root's copies under /run"
# The client learns of its tunnel's interface from the kernel: the stand-in awg-quick makes a
# real one (a tun device), in a network namespace of this run's own, with the control server
# on its loopback.
if [ -z "${QM_HOME_FLOW_NETNS:-}" ]; then
  command -v unshare >/dev/null || skip "unshare is not installed"
  QM_HOME_FLOW_NETNS=1 exec unshare -n -- bash "$0" "$build"
fi
real_ip=$(command -v ip) || skip "ip is not installed"
"$real_ip" link set lo up || skip "cannot make a network namespace here"
for p in xdotool xprop openbox python3 flock; do
  command -v "$p" >/dev/null || skip "$p is not installed (tools/install-deps.sh)"
done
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

# Starts the program with its own config directory; sets xid (the window) and state (its log).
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
  wait_first_frame "$ready" || { fail "$name: no first frame"; return 1; }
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
click_power() {
  local line x y
  # Where the button stays: not a frame of the screen still sliding in.
  line=$(wait_state 's.get("power_center") is not None and s.get("settled", True)' 5) ||
    { fail "no power button position"; return 1; }
  read -r x y < <(python3 -c 'import json,sys; c=json.loads(sys.argv[1])["power_center"]; print(c[0], c[1])' "$line")
  # Other tests' windows may still be on this display: the client's own must be on top.
  xdotool windowraise "$xid" 2>/dev/null
  xdotool mousemove --window "$xid" "$x" "$y" click 1
}
shot() {
  [ -n "${QM_SCREENSHOTS:-}" ] || return 0
  mkdir -p "$QM_SCREENSHOTS"
  sleep 0.4
  import -window "$xid" "$QM_SCREENSHOTS/$1.png"
}

# ---- 1. sign in, connect, disconnect ----
if start_app interactive; then
  sleep 1
  shot login
  xdotool windowraise "$xid" 2>/dev/null
  xdotool windowfocus --sync "$xid" 2>/dev/null
  xdotool type --delay 20 demo
  xdotool key Tab
  xdotool type --delay 20 demo
  xdotool key Return
  if wait_state 'len(s["servers"]) == 4 and not s["loading"] and s["power_enabled"]' 15 >/dev/null; then
    shot home-disconnected
    echo 4 >"$work/pkexec_delay"
    click_power
    wait_state 's["badge"] == "Подключение…"' 10 >/dev/null && shot home-connecting
    wait_state 's["badge"] == "Подключено"' 15 >/dev/null || fail "never connected"
    shot home-connected
    grep -q '^awg-quick up ' "$work/calls.log" || fail "awg-quick up was not run"
    echo 0 >"$work/pkexec_delay"
    click_power
    wait_state 's["badge"] == "Отключено"' 15 >/dev/null || fail "never disconnected"
    grep -q '^awg-quick down ' "$work/calls.log" || fail "awg-quick down was not run"
    seq_seen=$(badges)
    case "$seq_seen" in
      *"Отключено > Подключение… > Подключено > Отключено"*) ;;
      *) fail "badges in the wrong order: $seq_seen" ;;
    esac

    # A second press while the tunnel tool is still at work: the screen stays on
    # "Подключение…" until the tunnel is down again, and never says "Подключено".
    # The tool is held at work by a gate the test opens only after the app has handled the
    # second press, so the order never depends on how fast this machine is.
    seen_before=$(wc -l <"$state")
    mkfifo "$work/gate"
    : >"$work/hold_up"
    presses=$(tail -n 1 "$state" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["power_presses"])')
    click_power
    wait_state 's["badge"] == "Подключение…"' 10 >/dev/null || fail "the first press did not connect"
    for _ in $(seq 200); do grep -q '^held up' "$work/calls.log" && break; sleep 0.05; done
    grep -q '^held up' "$work/calls.log" || fail "the tunnel tool was never started"
    click_power
    wait_state "s['power_presses'] == $((presses + 2))" 10 >/dev/null || fail "the second press was not handled"
    rm -f "$work/hold_up"
    timeout 10 sh -c 'echo >"$1"' sh "$work/gate" || fail "the held tunnel tool did not take the gate"
    wait_state 's["badge"] == "Отключено"' 20 >/dev/null || fail "the second press did not end disconnected"
    tail -n +"$((seen_before + 1))" "$state" | grep -q '"badge": *"Подключено"' &&
      fail "a connect the user cancelled was shown as connected: $(tail -n +"$((seen_before + 1))" "$state" | python3 -c 'import json,sys; print(" > ".join(json.loads(l)["badge"] for l in sys.stdin if l.strip()))')"
    "$real_ip" link show quenmarrow_vpn >/dev/null 2>&1 && fail "the cancelled connect left the interface up"

    # The tunnel changed outside the client (a terminal, the boot unit, a crash): the screen
    # follows within a second.
    "$real_ip" tuntap add dev quenmarrow_vpn mode tun
    wait_state 's["badge"] == "Подключено"' 1 >/dev/null || fail "a tunnel brought up outside was not shown within 1 s"
    "$real_ip" link del quenmarrow_vpn
    wait_state 's["badge"] == "Отключено"' 1 >/dev/null || fail "a tunnel taken down outside was not shown within 1 s"
    if [ -n "${QM_SCREENSHOTS:-}" ]; then
      scenario '{"method": "POST", "path": "/connect", "status": 403, "body": {"error": "Подписка истекла"}, "times": 1}'
      click_power
      wait_state 's["badge"] == "Ошибка"' 15 >/dev/null || fail "no error badge"
      shot home-error
    fi
  else
    fail "the home screen never showed the servers"
  fi
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
fi
"$real_ip" link del quenmarrow_vpn 2>/dev/null
rm -f "$work/calls.log"

# ---- 2. --autostart with a stored token connects and minimises ----
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
mkdir -p "$work/autostart-config/quenmarrow_vpn"
printf '{"api_token": "demo-token-0d5c1f7a9e3b4d61", "last_server_id": 2}\n' \
  >"$work/autostart-config/quenmarrow_vpn/preferences.json"
chmod 600 "$work/autostart-config/quenmarrow_vpn/preferences.json"
if start_app autostart --autostart; then
  wait_state 's["badge"] == "Подключено"' 20 >/dev/null || fail "autostart did not connect"
  wait_state '(s["selected"] or "").endswith("DE-1")' 1 >/dev/null ||
    fail "autostart did not pick the stored last server"
  iconic=no
  for _ in $(seq 50); do
    xprop -id "$xid" WM_STATE 2>/dev/null | grep -q 'Iconic' && { iconic=yes; break; }
    sleep 0.1
  done
  [ "$iconic" = yes ] || fail "the window was not minimised: $(xprop -id "$xid" WM_STATE 2>&1)"
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
fi

# The program leaves the tunnel up when killed; take root's copies down through the helper.
PATH="$bin:$PATH" "$build/helpers/tunnel_helper" down /tmp/quenmarrow_conf/quenmarrow_vpn.conf >/dev/null 2>&1

[ "$failed" -eq 0 ] && echo "PASS: home flow" || exit 1
