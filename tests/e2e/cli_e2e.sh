#!/bin/bash
# The command line (quenmarrow-vpn status|connect|disconnect|servers) through the real program
# and the real tunnel helper in the lab (tests/e2e/lib/harness.sh), the control server beside it:
#  1. no client running: status and servers answer by themselves; connect starts the client in
#     the background (as --autostart does) and connects; status --json says connected, with the
#     server;
#  2. a client started with its window: status --follow prints "connecting" then "connected"
#     for a connect made from the window's power button, and disconnect ends it; servers;
#     connect to an unknown name fails with status 1 and one line; the same server by id works;
#     status --follow does not wake while nothing changes;
#  3. another user: neither the command line nor a raw message of theirs is obeyed, even where
#     the socket's mode lets them in.
#
# Usage: cli_e2e.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init cli_e2e "${1:-}" --hooks --display --atspi --lab
command -v setpriv >/dev/null || skip "setpriv is not installed"

lab_topology_standard
lab_peer
lab_stand_ins
lab_issue_config "$work/issued.conf"
app_in_lab "$work/issued.conf"
# The folders every start shares; the command line may be the first to start the client.
mkdir -p "$app_shared-config" "$app_shared-home" "$app_shared-run"
chmod 700 "$app_shared-run"

# cli [--as UID] ARGS...: the command line in the client's namespace, with the client's
# environment; its stdout to $work/out, its stderr to $work/err; gives its exit status.
cli() {
  local as=()
  if [ "$1" = --as ]; then
    as=(setpriv "--reuid=$2" "--regid=$2" --clear-groups)
    shift 2
  fi
  lab_ns_cmd "$C"
  "${lab_cmd[@]}" "${as[@]}" env PATH="$app_bin:$PATH" QUENMARROW_API_URL="$app_api" \
    QUENMARROW_HELPER_ROOT="$root" XDG_CONFIG_HOME="$app_shared-config" HOME="$app_shared-home" \
    XDG_RUNTIME_DIR="$app_shared-run" DBUS_SESSION_BUS_ADDRESS=disabled: LC_ALL=C.UTF-8 \
    "$build/quenmarrow_vpn" "$@" >"$work/out" 2>"$work/err"
}
# json_is FILE COND: the last line of FILE, read as JSON (s), meets COND.
json_is() {
  "$e2e_python" - "$1" "$2" <<'PY'
import json, sys
lines = [l for l in open(sys.argv[1], encoding="utf-8").read().splitlines() if l.strip()]
s = json.loads(lines[-1]) if lines else None
sys.exit(0 if s is not None and eval(sys.argv[2]) else 1)
PY
}
tunnel_up() { nsx "$C" ip link show quenmarrow_vpn >/dev/null 2>&1; }
server_name=Lab

echo "== 1: no client running"
cli status --json && json_is "$work/out" 's["state"] == "disconnected" and s["silent"] is False and s["error"] is None' ||
  fail "status without a client: $(cat "$work/out" "$work/err")"
cli status && [ "$(cat "$work/out")" = Отключено ] || fail "status line without a client: $(cat "$work/out" "$work/err")"
cli servers; status=$?
[ "$status" -eq 0 ] && grep -q 'может быть устаревшим' "$work/err" ||
  fail "servers without a client did not say the list may be old ($status): $(cat "$work/err")"
if cli connect; then
  grep -qx "Подключено — $server_name" "$work/out" || fail "connect said: $(cat "$work/out")"
  tunnel_up || fail "connect ended 0 without the tunnel's interface"
  started=$(ip netns pids "$C" 2>/dev/null | while read -r p; do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$build/quenmarrow_vpn" ] && echo "$p"; done | head -1)
  [ -n "$started" ] || fail "no client process after connect"
  [ -n "$started" ] && { tr '\0' ' ' <"/proc/$started/cmdline" | grep -q -- '--autostart' ||
    fail "the client was not started as the login autostart starts it: $(tr '\0' ' ' <"/proc/$started/cmdline")"; }
  cli status --json && json_is "$work/out" "s['state'] == 'connected' and s['server'] == '$server_name'" ||
    fail "status --json after connect: $(cat "$work/out" "$work/err")"
  cli disconnect && grep -qx "Отключено — $server_name" "$work/out" || fail "disconnect said: $(cat "$work/out" "$work/err")"
  tunnel_up && fail "disconnect left the interface up"
  [ -n "$started" ] && kill "$started" 2>/dev/null
  e2e_wait 20 bash -c "! kill -0 $started 2>/dev/null" || fail "the started client did not end"
else
  fail "connect without a client failed: $(cat "$work/err")"
fi

echo "== 2: a client with its window"
if app_start window && app_wait 's["power_enabled"] and not s["loading"]' >/dev/null; then
  lab_ns_cmd "$C"
  "${lab_cmd[@]}" env XDG_RUNTIME_DIR="$app_shared-run" XDG_CONFIG_HOME="$app_shared-config" HOME="$app_shared-home" \
    DBUS_SESSION_BUS_ADDRESS=disabled: "$build/quenmarrow_vpn" status --follow --json >"$work/follow" 2>"$work/follow.err" &
  follower=$!
  e2e_pids+=("$follower")
  e2e_wait 10 json_is "$work/follow" 's["state"] == "disconnected"' || fail "follow did not start with disconnected: $(cat "$work/follow")"
  # A status bar's follower sleeps while nothing changes: a measuring window, not a wait.
  switches() { awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }' /proc/"$follower"/task/*/status; }
  before=$(switches)
  sleep 2
  woke=$(($(switches) - before))
  [ "$woke" -eq 0 ] || fail "status --follow woke $woke times in 2 s while nothing changed"
  app_press "push button" Подключить
  e2e_wait 30 json_is "$work/follow" 's["state"] == "connected"' || fail "follow never said connected: $(cat "$work/follow")"
  states=$("$e2e_python" -c 'import json,sys; print(" ".join(json.loads(l)["state"] for l in open(sys.argv[1]) if l.strip()))' "$work/follow")
  [ "$states" = "disconnected connecting connected" ] || fail "follow printed: $states"
  cli disconnect || fail "disconnect: $(cat "$work/err")"
  e2e_wait 10 json_is "$work/follow" 's["state"] == "disconnected"' || fail "follow did not see the disconnect"
  tunnel_up && fail "disconnect left the interface up"
  kill "$follower" 2>/dev/null

  cli servers && [ "$(cat "$work/out")" = "* 1	$server_name" ] || fail "servers printed: $(cat "$work/out" "$work/err")"
  [ -s "$work/err" ] && fail "servers from a running client said: $(cat "$work/err")"
  cli servers --json && json_is "$work/out" "s['stale'] is False and s['servers'] == [{'id': 1, 'name': '$server_name', 'selected': True}]" ||
    fail "servers --json printed: $(cat "$work/out")"

  cli connect Labb; status=$?
  [ "$status" -eq 1 ] || fail "connect to an unknown name ended $status"
  [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q "«Labb» не найден. Похожие: $server_name" "$work/err" ||
    fail "connect to an unknown name said: $(cat "$work/err")"
  tunnel_up && fail "connect to an unknown name brought the tunnel up"
  cli connect 1 && tunnel_up || fail "connect by id: $(cat "$work/err")"
  app_wait 's["badge"] == "Подключено"' 10 >/dev/null || fail "the window does not show the command's connect"

  echo "== 3: another user"
  nobody=65534
  cli --as $nobody status; status=$?
  [ "$status" -eq 1 ] && [ "$(wc -l <"$work/err")" -eq 1 ] ||
    fail "another user's status ended $status: $(cat "$work/out" "$work/err")"
  # The socket's mode opened to all (as a careless root might): the credentials still hold.
  chmod 755 "$app_shared-run"
  chmod 777 "$app_shared-run/quenmarrow_vpn_instance.sock"
  cli --as $nobody disconnect; status=$?
  [ "$status" -eq 1 ] || fail "another user's disconnect ended $status: $(cat "$work/err")"
  nsx "$C" setpriv --reuid=$nobody --regid=$nobody --clear-groups "$e2e_python" - \
    "$app_shared-run/quenmarrow_vpn_instance.sock" >"$work/raw" 2>&1 <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
try:
    s.sendall(b'{"command": "disconnect", "wait": true}\n')
except OSError:
    pass  # the refusal may come, and the connection end, before the request is out
# The refusal is read line by line: the server closes without reading the request, so after its
# reply the kernel may end the connection with a reset rather than an end of file.
try:
    for line in s.makefile(encoding="utf-8"):
        print(line, end="")
except ConnectionResetError:
    pass
PY
  json_is "$work/raw" 's["ok"] is False and s["exit"] == 1' || fail "another user's raw disconnect was answered: $(cat "$work/raw")"
  tunnel_up || fail "another user's disconnect took the tunnel down"
  chmod 700 "$app_shared-run"
  cli disconnect || fail "the user's own disconnect: $(cat "$work/err")"
  app_close
else
  fail "the window never showed the servers"
fi

e2e_finish
