# Sourced by the lab's end-to-end scripts that run the real program (quenmarrow_vpn) inside the
# lab's client namespace: the local control server beside it on the namespace's loopback, a
# stored sign-in, the program's own reports read back. A script sets `src` (the source tree)
# and sources this first: without a display it starts again under tools/with-display.sh.
#
#   client_init NAME BUILD_DIR              lab_init, and what the program needs; sets build
#
#   client_setup CONFIG_FILE [BYPASS_JSON]  the control server issuing CONFIG_FILE for server 1
#   client_start NAME [ARGS...]             starts the program; sets client_pid, client_xid
#   client_wait COND [SECONDS]              waits until the home screen's last report meets COND
#   client_close                            closes the window as the desktop does; waits for the end
#   client_kill                             SIGKILL, the tunnel left as it is
#   client_prefs JSON                       the stored preferences (the sign-in included)
#   client_press ROLE NAME                  does the action of a control, as a screen reader does
#   client_shot NAME                        with QM_SCREENSHOTS=DIR, the window to DIR/NAME.png

if [ -z "${DISPLAY:-}" ]; then
  exec "$src/tools/with-display.sh" bash "$0" "$@"
fi
source "$src/tests/e2e/lib/lab.sh"

client_init() {
  lab_init "$1" "$2"
  build=$(cd "$2" && pwd)
  "$lab_python" -c 'import Xlib' 2>/dev/null || skip "python3-xlib is not installed (tools/install-deps.sh)"
  [ -x "$build/quenmarrow_vpn" ] && [ -x "$build/tools/quenmarrow_control_server" ] || skip "build the program first"
}

# client_check_tunnel_dns WHAT: a lookup of the client's is answered by the tunnel's DNS and by it
# alone: the LAN's resolver hears nothing.
client_check_tunnel_dns() {
  local got
  lab_dns_clear lan
  got=$(lab_lookup "probe-$1.example")
  [ "$got" = "$lab_tunnel_answer" ] || fail "$1: the lookup was answered by '$got', not the tunnel's DNS"
  lab_dns_asked tunnel "probe-$1.example" || fail "$1: the tunnel's DNS never heard the question"
  [ -z "$(lab_dns_log lan)" ] || fail "$1: the LAN's resolver heard: $(lab_dns_log lan)"
}

client_setup() {
  local data=$work/client-data.json
  "$lab_python" - "$1" "${2:-[]}" "$data" <<'PY'
import json, sys
config, bypass, out = open(sys.argv[1]).read(), json.loads(sys.argv[2]), sys.argv[3]
json.dump({"users": [{"login": "demo", "password": "demo", "token": "lab-token"}],
           "servers": [{"id": 1, "name": "Lab", "country_code": "NL", "address": "10.77.3.2"}],
           "connect": {"1": {"config": config, "bypass_cidrs": bypass}}}, open(out, "w"))
PY
  lab_ns_cmd "$C"
  "${lab_cmd[@]}" "$build/tools/quenmarrow_control_server" --port 0 --data "$data" >"$work/control.out" \
    2>"$work/control.err" &
  lab_pids+=($!)
  lab_wait 10 grep -q '^listening on ' "$work/control.out" || { cat "$work/control.err"; echo "FAIL: no control server"; exit 1; }
  client_api=$(sed -n 's/^listening on //p' "$work/control.out" | head -1)
  # pkexec for the program: the tunnel helper as root (here: the lab's root folders), and
  # nothing else, so a policy installation can never reach this machine's /usr.
  mkdir -p "$work/client-bin"
  cat >"$work/client-bin/pkexec" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/pkexec.log"
[ "\$(basename "\$1")" = tunnel_helper ] || { echo 'Request dismissed' >&2; exit 126; }
exec env -i PATH="/usr/sbin:/usr/bin:/sbin:/bin" PKEXEC_UID="\$(id -u)" QUENMARROW_HELPER_ROOT="$root" "\$@"
EOF
  chmod 755 "$work/client-bin/pkexec"
  mkdir -p "$work/client-config/quenmarrow_vpn" "$work/client-home" "$work/client-run"
  chmod 700 "$work/client-run"
  printf '{"api_token": "lab-token", "last_server_id": 1}\n' >"$work/client-config/quenmarrow_vpn/preferences.json"
  chmod 600 "$work/client-config/quenmarrow_vpn/preferences.json"
}

client_shot() {
  [ -n "${QM_SCREENSHOTS:-}" ] || return 0
  mkdir -p "$QM_SCREENSHOTS"
  # The home screen's reports come before the frame that shows them (screenshots only; no test
  # waits this way).
  sleep 0.5
  import -window "$client_xid" "$QM_SCREENSHOTS/$1.png"
}

client_prefs() {
  printf '%s\n' "$1" >"$work/client-config/quenmarrow_vpn/preferences.json"
}

client_press() {
  "$lab_python" "$src/tests/e2e/lib/atspi_driver.py" --timeout 10 "$client_pid" press "$1" "$2" ||
    { fail "could not press $1 «$2»"; return 1; }
}

# client_reveal ROLE NAME: the keyboard focus to a control scrolled out of view.
client_reveal() {
  "$lab_python" "$src/tests/e2e/lib/atspi_driver.py" --timeout 10 "$client_pid" reveal "$1" "$2" ||
    { fail "could not reveal $1 «$2»"; return 1; }
}

client_start() {
  local name=$1
  shift
  client_state=$work/client-$name.state
  local ready=$work/client-$name.ready
  : >"$client_state"
  : >"$ready"
  lab_ns_cmd "$C"
  (
    exec 5>>"$client_state" 6>>"$ready"
    exec "${lab_cmd[@]}" env PATH="$work/client-bin:$PATH" QUENMARROW_API_URL="$client_api" \
      QUENMARROW_HELPER_ROOT="$root" QUENMARROW_READY_FD=6 QUENMARROW_TEST_STATE_FD=5 \
      XDG_CONFIG_HOME="$work/client-config" HOME="$work/client-home" XDG_RUNTIME_DIR="$work/client-run" \
      DBUS_SESSION_BUS_ADDRESS=disabled: "$build/quenmarrow_vpn" "$@"
  ) >>"$work/client.log" 2>&1 &
  client_pid=$!
  lab_pids+=("$client_pid")
  # Generous: a sanitizer build on a busy machine takes its time to draw.
  lab_wait 60 grep -q '^first-frame ' "$ready" || { tail -20 "$work/client.log"; fail "$name: no first frame"; return 1; }
  client_xid=$(sed -n 's/^first-frame \([0-9]*\).*/\1/p' "$ready" | head -1)
}

client_wait() {
  "$lab_python" - "$client_state" "$1" "${2:-40}" <<'PY'
import json, sys, time
path, cond, secs = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.time() + secs
lines = []
while time.time() < end:
    lines = [l for l in open(path, encoding="utf-8").read().splitlines() if l.strip()]
    if lines:
        s = json.loads(lines[-1])
        if eval(cond):
            sys.exit(0)
    time.sleep(0.05)
print("last report:", lines[-1] if lines else "(none)", file=sys.stderr)
sys.exit(1)
PY
}

client_close() {
  "$lab_python" - "$client_xid" <<'PY'
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])),
             event_mask=X.NoEventMask)
d.sync()
PY
  lab_wait 40 bash -c "! kill -0 $client_pid 2>/dev/null" || { fail "the program did not end after its window was closed"; return 1; }
  wait "$client_pid" 2>/dev/null
}

client_kill() {
  kill -9 "$client_pid" 2>/dev/null
  wait "$client_pid" 2>/dev/null
}

# client_switches: the program's context switches so far, all its threads together: each is a
# wake-up (a timer, a descriptor, another thread's work).
client_switches() {
  cat /proc/"$client_pid"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# client_quiet SECONDS [DEADLINE]: true once the program has not woken for SECONDS in a row,
# trying until DEADLINE seconds have passed.
client_quiet() {
  local quiet=$1 deadline=$(($(date +%s) + ${2:-30})) before after
  while [ "$(date +%s)" -lt "$deadline" ]; do
    before=$(client_switches)
    sleep "$quiet"
    after=$(client_switches)
    [ "$after" -eq "$before" ] && return 0
  done
  return 1
}
