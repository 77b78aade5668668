#!/bin/bash
# "Подключено" tells the truth only when the server answers: the real program and the real
# tunnel helper in the lab (tests/e2e/lib/lab.sh), the program started signed in with
# --autostart, its home screen read back from its own reports.
#
#  1. a healthy tunnel: connected, the check concludes, the notice never shows, and the program
#     then sleeps: no wake-up at all while the tunnel answers;
#  2. the peer's port blocked on the router: connected all the same, and the amber notice within
#     6 s; the port opened again: the notice goes within 4 s of the first answer (the peer's
#     first handshake), and the tunnel carries traffic.
#
# Usage: answer_e2e.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init answer_e2e "${1:-}" --hooks --display --lab

lab_topology_standard
lab_peer
lab_stand_ins
lab_issue_config "$work/issued.conf"
# With a bypass list the tunnel carries all of IPv4 but the bypass range.
app_in_lab "$work/issued.conf" '["198.51.100.0/24"]'
warning="Сервер не отвечает. Проверьте интернет или выберите другой сервер."

# Milliseconds since the epoch of the first report of the current run that meets COND.
first_report_ms() {
  "$lab_python" - "$app_state" "$1" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    if line.strip():
        s = json.loads(line)
        if eval(sys.argv[2]):
            print(s["at_ms"])
            break
PY
}
ever_reported() { [ -n "$(first_report_ms "$1")" ]; }

echo "== 1: a tunnel that answers"
if app_start healthy --autostart && app_wait 's["badge"] == "Подключено"'; then
  # The check ends at its answer; from then on nothing may wake the program.
  app_quiet 2 20 || fail "the program never stopped waking up while its tunnel answered"
  switches=$(app_switches)
  # A measuring window, not a wait: the program must not wake at all within it, whatever the
  # machine's load, so its length only sets how long the count is taken over.
  sleep 3
  woke=$(($(app_switches) - switches))
  echo "wake-ups in 3 s while connected and answering: $woke"
  [ "$woke" -eq 0 ] || fail "the program woke $woke times in 3 s while its tunnel answered"
  ever_reported 's.get("warning")' && fail "a tunnel that answers showed the notice"
  app_close
else
  fail "the program never connected: $(tail -5 "$app_log")"
fi

echo "== 2: the peer's port blocked, then opened"
nsx "$R" nft -f - <<'EOF'
table inet qm_block {
  chain forward {
    type filter hook forward priority 0;
    udp dport 51820 drop
  }
}
EOF
if app_start blocked --autostart && app_wait 's["badge"] == "Подключено"'; then
  connected=$(first_report_ms 's["badge"] == "Подключено"')
  app_wait "s.get('warning') == '$warning' and s['badge'] == 'Подключено'" 10 ||
    fail "a silent server was never shown"
  shown=$(first_report_ms "s.get('warning') == '$warning'")
  app_shot home-silent
  if [ -n "$shown" ]; then
    echo "the notice came $((shown - connected)) ms after \"Подключено\""
    [ $((shown - connected)) -le 6000 ] || fail "the notice came later than 6 s after the connect"
  fi
  handshake_before=$(nsx "$P" wg show "$peer_if" latest-handshakes | awk '{ print $2 }')
  nsx "$R" nft delete table inet qm_block
  app_wait 's.get("warning") is None' 20 || fail "the notice stayed after the way opened"
  gone=$(first_report_ms "s.get('warning') is None and s['badge'] == 'Подключено' and s['at_ms'] > $shown")
  handshake=$(nsx "$P" wg show "$peer_if" latest-handshakes | awk '{ print $2 }')
  [ "$handshake" -gt "${handshake_before:-0}" ] || fail "the peer saw no handshake after the way opened"
  # The handshake's time has whole seconds: the notice went within 4 s of its second.
  echo "the notice went $((gone - handshake * 1000)) ms after the first answer's second"
  [ $((gone - handshake * 1000)) -le 5000 ] || fail "the notice went later than 4 s after the first answer"
  got=$(lab_ask "$C" 203.0.113.10)
  [ "$got" = 10.99.0.2 ] || fail "the opened tunnel carries nothing: the host saw '$got'"
  app_close
else
  fail "the program never connected with the port blocked"
fi

e2e_finish
