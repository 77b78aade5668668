# The end-to-end harness: what every tests/e2e script shares. It starts the real program
# (quenmarrow_vpn) inside the network-namespace lab (lib/lab.sh) or outside it, drives it over
# AT-SPI as a screen reader does (lib/atspi_driver.py), waits for what it reports, takes
# screenshots and tears everything down at exit.
#
# A new script, with the program in the lab:
#
#   #!/bin/bash
#   # What it shows, step by step.
#   # Usage: my_e2e.sh BUILD_DIR   (exit 77: cannot run here)
#   source "$(dirname "$0")/lib/harness.sh"
#   e2e_init my_e2e "${1:-}" --hooks --display --atspi --lab   # --lab last: TOOLS may follow
#   lab_topology_standard; lab_peer; lab_stand_ins; lab_issue_config "$work/issued.conf"
#   app_in_lab "$work/issued.conf"            # control server, pkexec stand-in, stored sign-in
#   if app_start first --autostart && app_wait 's["badge"] == "Подключено"'; then
#     app_shot home-connected                 # with QM_SCREENSHOTS=DIR: DIR/home-connected.png
#     app_press "push button" Отключить
#     app_wait 's["badge"] == "Отключено"' 10 || fail "never disconnected"
#     app_close
#   else
#     fail "the program never connected"
#   fi
#   e2e_finish                                # "my_e2e: passed" (0) or the program's log and 1
#
# Outside the lab (a network namespace of the script's own, stand-ins for pkexec, awg-quick and
# ip): `app_outside_lab` in place of the lab lines. Registering: tests/CMakeLists.txt runs every
# tests/e2e/*.sh as e2e.NAME; a script whose e2e_init line says --hooks only in builds with
# QM_TEST_HOOKS (the helper's root folders move under the test's own only there).
#
# The prelude
#   e2e_init NAME BUILD_DIR [--hooks] [--display] [--atspi] [--lab [TOOL...]]
#       sets e2e_name, build (absolute), src, failed=0; --hooks skips a build without the test
#       hooks; --display runs the script again under tools/with-display.sh (a private X server,
#       session and accessibility bus) unless there is a display; --atspi needs the accessibility
#       bus and gives every started program its AT-SPI driver; --lab is lab_init (root, tools,
#       the tunnel lock, the work dir).
#   skip TEXT             exit 77: this machine cannot run the test
#   fail TEXT             a failed check; the script goes on, e2e_finish ends it with 1
#   e2e_finish            the closing block: passed, or the program's last words and FAILED
#   e2e_display           the --display step alone (for scripts that must unshare first)
#   e2e_workdir           work (a scratch folder) and the exit trap; lab_init calls it
#   e2e_at_exit COMMAND   runs COMMAND at exit (last registered first), before work goes
#   e2e_wait SECONDS COMMAND...   polls COMMAND until it succeeds; false when the time is up
#   e2e_start_wm          openbox, ready: it gives windows the focus and can minimise them
#   e2e_pids              processes killed at exit
#
# The program
#   app_in_lab CONFIG [BYPASS_JSON]   in the lab's client namespace: the control server issuing
#                         CONFIG for server 1, the pkexec stand-in, a stored sign-in; every
#                         start shares one set of folders (app_prefs writes its preferences)
#   app_outside_lab       the script's own network namespace, the real helper behind stand-ins
#                         (pkexec: $work/pkexec_delay, $work/hold_up + $work/gate hold "up";
#                         awg-quick makes a tun device; calls in $work/calls.log); sets real_ip
#   app_server [ARGS...]  a control server (in the lab when the program is); sets server_api
#   app_control PATH [JSON]   the control server's /__control/PATH; prints the answer
#   app_start NAME [ARGS...]  starts the program, waits for its first frame; sets app_pid,
#                         app_xid, app_state (its reports), app_ready, app_dir ($work/NAME,
#                         or the lab's shared folders: -config -home -run under it)
#   app_wait [--home|--dialog] [--from LINE] COND [SECONDS]
#                         until the last report (of the home screen or of a dialog, from LINE
#                         on) meets the Python condition COND on `s`; prints it (40 s)
#   app_badges            every badge the home screen showed, in order, without repeats
#   app_at [--timeout S] COMMAND ARGS...   one command of lib/atspi_driver.py (needs --atspi)
#   app_press ROLE NAME, app_reveal ROLE NAME   a control's action; a control scrolled to
#   app_shot NAME [XID|root]   with QM_SCREENSHOTS=DIR: the window with any dialog over it (or
#                         that window, or the whole screen) to DIR/NAME.png
#   app_geometry XID      "x y width height" on the screen
#   app_close             closes the window as the desktop does; waits for the end
#   app_stop, app_kill    SIGTERM, SIGKILL (the tunnel left as it is)
#   app_switches, app_quiet SECONDS [DEADLINE]   its wake-ups; true once it sleeps SECONDS
# Set before app_start when needed: app_program (default BUILD/quenmarrow_vpn), app_bin (first
# on PATH), app_env (more VAR=VALUE), app_cwd (its working folder). The program's output goes to
# app_log ($work/app.log).

if [ -z "${e2e_lib:-}" ]; then
set -uo pipefail
e2e_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$e2e_lib/../../.." && pwd)
e2e_python=/usr/bin/python3
# The script's own arguments, for running it again (under a display, in a namespace).
e2e_args=("$@")
e2e_name=$(basename "$0" .sh)
e2e_pids=() e2e_exits=() failed=0
app_program= app_bin= app_env=() app_cwd= app_netns= app_shared= app_atspi= app_pid= app_xid=
app_log=/dev/null

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; failed=1; }

e2e_init() {
  e2e_name=$1
  build=${2:-}
  [ -n "$build" ] || { echo "usage: $0 BUILD_DIR"; exit 2; }
  build=$(cd "$build" && pwd) || exit 1
  app_program=$build/quenmarrow_vpn
  shift 2
  local display= lab=
  while [ $# -gt 0 ]; do
    case $1 in
      --hooks)
        grep -q '^QM_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
          skip "$build has no test hooks (QM_TEST_HOOKS=OFF): the helper would use this machine's own folders" ;;
      --display) display=1 ;;
      --atspi)
        app_atspi=1
        "$e2e_python" -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi is not installed (tools/install-deps.sh)" ;;
      --lab) shift; lab=1; break ;;
      *) echo "e2e_init: unknown option $1" >&2; exit 2 ;;
    esac
    shift
  done
  [ -z "$display" ] || e2e_display
  [ -z "$lab" ] || lab_init "$e2e_name" "$build" "$@"
}

e2e_display() {
  [ -n "${DISPLAY:-}" ] || exec "$src/tools/with-display.sh" bash "$0" "${e2e_args[@]}"
  # The program is driven as assistive technology drives it: over the accessibility bus.
  [ -z "$app_atspi" ] || [ -n "${AT_SPI_BUS_ADDRESS:-}" ] || skip "no accessibility bus (run under tools/with-display.sh)"
}

e2e_finish() {
  if [ "$failed" -ne 0 ]; then
    if [ -s "$app_log" ]; then
      echo "-- the program said"
      tail -40 "$app_log"
    fi
    echo "$e2e_name: FAILED"
    exit 1
  fi
  echo "$e2e_name: passed"
  exit 0
}

e2e_workdir() {
  work=$(mktemp -d "/tmp/qm_$e2e_name.XXXXXX")
  chmod 755 "$work"
  app_log=$work/app.log
  trap e2e_cleanup EXIT
  trap "exit 130" INT
  trap "exit 143" TERM HUP
}

e2e_at_exit() { e2e_exits+=("$*"); }

e2e_cleanup() {
  local p i
  for p in "${e2e_pids[@]}"; do kill "$p" 2>/dev/null; done
  # A process that will not end on SIGTERM must not hold the clean-up up.
  e2e_wait 10 _e2e_pids_gone || for p in "${e2e_pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  for p in "${e2e_pids[@]}"; do wait "$p" 2>/dev/null; done
  for ((i = ${#e2e_exits[@]} - 1; i >= 0; i--)); do eval "${e2e_exits[i]}"; done
  rm -rf "$work"
}

# Every process of e2e_pids has ended (an unreaped one counts as ended).
_e2e_pids_gone() {
  local p st
  for p in "${e2e_pids[@]}"; do
    st=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null) || continue
    [ "${st:0:1}" = Z ] || return 1
  done
}

e2e_wait() {
  local deadline
  # %.0f, not %d: mawk clamps %d to 32 bits, which would cut any wait to 2.1 s.
  deadline=$(($(date +%s%N) + $(awk -v s="$1" 'BEGIN { printf "%.0f", s * 1e9 }')))
  shift
  until "$@"; do
    [ "$(date +%s%N)" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}

# Ready once the root names a check window that exists: a property left by an earlier window
# manager names a window that is gone, and the program's window would then wait for nobody.
e2e_start_wm() {
  openbox --sm-disable >/dev/null 2>&1 9>&- &
  e2e_pids+=($!)
  e2e_wait 10 _e2e_wm_ready || fail "the window manager did not start"
}
_e2e_wm_ready() {
  local id
  id=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null)
  id=${id##*window id # }
  [[ "$id" == 0x* ]] && xprop -id "$id" >/dev/null 2>&1
}

# ---- the program -----------------------------------------------------------------------------

# The command words that put a process where the program runs (the lab's client namespace).
_app_where() {
  app_wrap=()
  if [ -n "$app_netns" ]; then
    lab_ns_cmd "$app_netns"
    app_wrap=("${lab_cmd[@]}")
  fi
}

app_server() {
  local out
  out=$(mktemp "$work/server.XXXXXX")
  _app_where
  # Nothing started here keeps the script's lock (descriptor 9) beyond its life.
  "${app_wrap[@]}" "$build/tools/quenmarrow_control_server" --port 0 "$@" >"$out" 2>"$out.err" 9>&- &
  e2e_pids+=($!)
  e2e_wait 10 grep -q '^listening on ' "$out" || { cat "$out.err"; echo "FAIL: the control server did not start"; exit 1; }
  server_api=$(sed -n 's/^listening on //p' "$out" | head -1)
}

app_control() {
  _app_where
  "${app_wrap[@]}" "$e2e_python" -c 'import sys, urllib.request as u
data = sys.argv[2].encode() if len(sys.argv) > 2 else None
r = u.urlopen(u.Request(sys.argv[1], data, {"Content-Type": "application/json"}), timeout=5)
sys.stdout.write(r.read().decode())' "${app_api%/api/v1}/__control/$1" "${@:2}"
}

app_in_lab() {
  "$e2e_python" -c 'import Xlib' 2>/dev/null || skip "python3-xlib is not installed (tools/install-deps.sh)"
  [ -x "$build/quenmarrow_vpn" ] && [ -x "$build/tools/quenmarrow_control_server" ] || skip "build the program first"
  local data=$work/client-data.json
  "$e2e_python" - "$1" "${2:-[]}" "$data" <<'PY'
import json, sys
config, bypass, out = open(sys.argv[1]).read(), json.loads(sys.argv[2]), sys.argv[3]
json.dump({"users": [{"login": "demo", "password": "demo", "token": "lab-token"}],
           "servers": [{"id": 1, "name": "Lab", "country_code": "NL", "address": "10.77.3.2"}],
           "connect": {"1": {"config": config, "bypass_cidrs": bypass}}}, open(out, "w"))
PY
  app_netns=$C app_shared=$work/client app_bin=$work/client-bin app_env=(QUENMARROW_HELPER_ROOT="$root")
  app_server --data "$data"
  app_api=$server_api
  # pkexec for the program: the tunnel helper as root (here: the lab's root folders), and
  # nothing else, so a policy installation can never reach this machine's /usr.
  mkdir -p "$app_bin"
  cat >"$app_bin/pkexec" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/pkexec.log"
[ "\$(basename "\$1")" = tunnel_helper ] || { echo 'Request dismissed' >&2; exit 126; }
exec env -i PATH="/usr/sbin:/usr/bin:/sbin:/bin" PKEXEC_UID="\$(id -u)" QUENMARROW_HELPER_ROOT="$root" "\$@"
EOF
  chmod 755 "$app_bin/pkexec"
  app_prefs '{"api_token": "lab-token", "last_server_id": 1}'
}

# app_prefs JSON: the stored preferences (the sign-in included) of the lab's shared folders.
app_prefs() {
  mkdir -p "$app_shared-config/quenmarrow_vpn"
  printf '%s\n' "$1" >"$app_shared-config/quenmarrow_vpn/preferences.json"
  chmod 600 "$app_shared-config/quenmarrow_vpn/preferences.json"
}

app_outside_lab() {
  [ "$(id -u)" -eq 0 ] || skip "the real tunnel helper writes root's copies under /run"
  # The client learns of its tunnel's interface from the kernel: the stand-in awg-quick makes a
  # real one (a tun device), in a network namespace of this run's own, with the control server
  # on its loopback.
  if [ -z "${QM_E2E_OWN_NETNS:-}" ]; then
    command -v unshare >/dev/null || skip "unshare is not installed"
    QM_E2E_OWN_NETNS=1 exec unshare -n -- bash "$0" "${e2e_args[@]}"
  fi
  real_ip=$(command -v ip) || skip "ip is not installed"
  "$real_ip" link set lo up || skip "cannot make a network namespace here"
  local p f
  for p in xdotool xprop openbox python3 flock; do
    command -v "$p" >/dev/null || skip "$p is not installed (tools/install-deps.sh)"
  done
  [ -x "$app_program" ] && [ -x "$build/helpers/tunnel_helper" ] || skip "build quenmarrow_vpn and tunnel_helper first"
  # The tunnel's fixed /tmp paths are shared with the other tunnel tests.
  exec 9>/run/lock/quenmarrow_tunnel_paths.lock
  flock -w 300 9 || skip "another tunnel test holds the lock"
  e2e_workdir
  # The client writes its tunnel files at their fixed /tmp paths; those this run creates go
  # again at its end, so the next tunnel test finds the machine as it was.
  app_created=()
  for f in /tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh; do [ -e "$f" ] || app_created+=("$f"); done
  e2e_at_exit _app_outside_cleanup
  # Stand-ins: pkexec runs the tunnel helper (as this user) and nothing else; awg-quick makes
  # and removes the interface; ip answers the route probe.
  app_bin=$work/bin
  mkdir -p "$app_bin" "$work/root/run" "$work/root/etc/amnezia" "$work/root/usr/bin"
  cat >"$app_bin/pkexec" <<EOF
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
  # The helper adds and removes the bypass routes itself, in one batch through the system's ip;
  # this namespace has no uplink to route them by, so its stand-in takes them and says yes.
  cat >"$work/root/usr/bin/ip" <<EOF
#!/bin/bash
case "\$*" in *-batch*) cat >/dev/null ;; esac
exit 0
EOF
  cat >"$app_bin/ip" <<EOF
#!/bin/bash
case "\$1 \$2" in
  "route show") echo "default via 192.0.2.1 dev eth0 proto dhcp metric 100" ;;
esac
exit 0
EOF
  chmod +x "$app_bin"/*
  chmod 755 "$work/root/usr/bin/awg-quick" "$work/root/usr/bin/ip" "$work/root/usr/bin"
  app_server
  app_api=$server_api
}
_app_outside_cleanup() {
  # The program leaves the tunnel up when killed; take root's copies down through the helper.
  PATH="$app_bin:$PATH" "$build/helpers/tunnel_helper" down /tmp/quenmarrow_conf/quenmarrow_vpn.conf >/dev/null 2>&1
  local f
  for f in "${app_created[@]}"; do rm -rf "$f"; done
}

app_start() {
  local name=$1
  shift
  _app_driver_stop
  app_state=$work/$name.state app_ready=$work/$name.ready app_dir=${app_shared:-$work/$name}
  : >"$app_state"
  : >"$app_ready"
  mkdir -p "$app_dir-config" "$app_dir-home" "$app_dir-run"
  chmod 700 "$app_dir-run"
  _app_where
  (
    # Files, not pipes: a program that restarts itself inherits these descriptors and writes on.
    exec 5>>"$app_state" 6>>"$app_ready"
    [ -z "$app_cwd" ] || cd "$app_cwd"
    exec "${app_wrap[@]}" env PATH="${app_bin:+$app_bin:}$PATH" QUENMARROW_API_URL="$app_api" \
      QUENMARROW_READY_FD=6 QUENMARROW_TEST_STATE_FD=5 XDG_CONFIG_HOME="$app_dir-config" HOME="$app_dir-home" \
      XDG_RUNTIME_DIR="$app_dir-run" DBUS_SESSION_BUS_ADDRESS=disabled: "${app_env[@]}" "$app_program" "$@"
  ) >>"$app_log" 2>&1 9>&- &
  app_pid=$!
  e2e_pids+=("$app_pid")
  # Generous: a sanitizer build on a busy machine takes its time to draw.
  if ! e2e_wait 60 grep -q '^first-frame ' "$app_ready"; then
    fail "$name: no first frame"
    _app_diagnosis
    tail -20 "$app_log"
    return 1
  fi
  app_xid=$(sed -n 's/^first-frame \([0-9]*\).*/\1/p' "$app_ready" | head -1)
  if [ -n "$app_atspi" ]; then
    # One AT-SPI client for the program's life, following its focus as a screen reader does.
    coproc ATSPI { exec "$e2e_python" "$e2e_lib/atspi_driver.py" --serve "$app_pid" 2>>"$work/atspi.err" 9>&-; }
    e2e_pids+=("$ATSPI_PID")
  fi
  return 0
}

_app_driver_stop() {
  [ -n "${ATSPI_PID:-}" ] || return 0
  kill "$ATSPI_PID" 2>/dev/null
  wait "$ATSPI_PID" 2>/dev/null
  return 0
}

# Where a program that never drew its first frame stands: its process state and, where gdb is
# installed, each thread's stack. A failure then says why instead of only that it waited.
_app_diagnosis() {
  ps -o pid,stat,wchan:32,etime,cmd -p "$app_pid" --ppid "$app_pid" 2>&1
  command -v gdb >/dev/null || return 0
  local p
  for p in $(pgrep -P "$app_pid") "$app_pid"; do
    timeout 30 gdb -p "$p" -batch -ex "thread apply all bt 20" 2>/dev/null | grep -E '^(Thread|#)'
  done
}

app_wait() {
  local kind= from=0
  while :; do
    case ${1:-} in
      --home | --dialog) kind=${1#--}; shift ;;
      --from) from=$2; shift 2 ;;
      *) break ;;
    esac
  done
  "$e2e_python" - "$app_state" "$kind" "$1" "${2:-40}" "$from" <<'PY'
import json, sys, time
path, kind, cond, secs, start = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
end = time.time() + secs
last = None
while True:
    lines = [l for l in open(path, encoding="utf-8").read().splitlines()[start:] if l.strip()]
    reports = [(l, json.loads(l)) for l in lines]
    if kind:
        reports = [(l, s) for l, s in reports if ("dialog" in s) == (kind == "dialog")]
    if reports:
        last, s = reports[-1]
        if eval(cond):
            print(last)
            sys.exit(0)
    if time.time() >= end:
        break
    time.sleep(0.05)
print("last report:", last or "(none)", file=sys.stderr)
sys.exit(1)
PY
}

app_badges() {
  "$e2e_python" - "$app_state" <<'PY'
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

app_at() {
  local timeout=15 reply
  if [ "$1" = --timeout ]; then
    timeout=$2
    shift 2
  fi
  [ -n "${ATSPI_PID:-}" ] || { echo "atspi: no driver (e2e_init --atspi, and a started program)" >&2; return 1; }
  "$e2e_python" -c 'import json, sys; print(json.dumps([float(sys.argv[1])] + sys.argv[2:], ensure_ascii=False))' \
    "$timeout" "$@" >&"${ATSPI[1]}" || { echo "atspi: the driver is gone" >&2; return 1; }
  read -r reply <&"${ATSPI[0]}" || { echo "atspi: the driver is gone: $(cat "$work/atspi.err")" >&2; return 1; }
  "$e2e_python" -c 'import json, sys
a = json.loads(sys.argv[1])
if a["ok"]:
    if a["out"]: print(a["out"])
else:
    print("atspi: " + a["out"], file=sys.stderr)
sys.exit(0 if a["ok"] else 1)' "$reply"
}
app_press() { app_at --timeout 10 press "$1" "$2" || { fail "could not press $1 «$2»"; return 1; }; }
app_reveal() { app_at --timeout 10 reveal "$1" "$2" || { fail "could not reveal $1 «$2»"; return 1; }; }

app_geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}

app_shot() {
  [ -n "${QM_SCREENSHOTS:-}" ] || return 0
  mkdir -p "$QM_SCREENSHOTS"
  # The reports come before the frame that shows them (screenshots only; no test waits this way).
  sleep 0.5
  local x y w h
  case ${2:-} in
    root) import -window root "$QM_SCREENSHOTS/$1.png" ;;
    "")
      read -r x y w h < <(app_geometry "$app_xid")
      import -window root -crop "${w}x${h}+${x}+${y}" +repage "$QM_SCREENSHOTS/$1.png" ;;
    *) import -window "$2" "$QM_SCREENSHOTS/$1.png" ;;
  esac
}

app_close() {
  "$e2e_python" - "$app_xid" <<'PY'
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])),
             event_mask=X.NoEventMask)
d.sync()
PY
  e2e_wait 40 bash -c "! kill -0 $app_pid 2>/dev/null" || { fail "the program did not end after its window was closed"; return 1; }
  wait "$app_pid" 2>/dev/null
  _app_driver_stop
}

app_stop() {
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  _app_driver_stop
}

app_kill() {
  kill -9 "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  _app_driver_stop
}

# The program's context switches so far, all its threads together: each is a wake-up (a timer,
# a descriptor, another thread's work).
app_switches() {
  cat /proc/"$app_pid"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

app_quiet() {
  local quiet=$1 deadline=$(($(date +%s) + ${2:-30})) before after
  while [ "$(date +%s)" -lt "$deadline" ]; do
    before=$(app_switches)
    sleep "$quiet"
    after=$(app_switches)
    [ "$after" -eq "$before" ] && return 0
  done
  return 1
}

# The lab, for the scripts that use it (lab_init and the rest).
source "$e2e_lib/lab.sh"
fi
