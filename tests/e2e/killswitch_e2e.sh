#!/bin/bash
# The kill switch, end to end: the real program (signed in, the switch on in its stored
# settings) and the real tunnel helper with the machine's nft, in the lab (tests/e2e/lib/lab.sh),
# the program driven as a screen reader drives it (tests/e2e/lib/atspi_driver.py).
#
#  1. connected, the tunnel's interface deleted from outside, its way back refused for a while:
#     the screen says the connection is lost; the tunnelled host never sees the client's own
#     address (a counter on the router), the bypass host and the LAN still answer; once the way
#     is open the client is back by itself;
#  2. lost again, a press on the power button stops it all and the direct way opens; nothing of
#     ours is left in the ruleset;
#  3. lost again, the switch turned off in the settings: open at once;
#  4. lost again, the program killed: still blocked; a new start shows the lost tunnel, and a
#     press opens the way.
#
# Usage: killswitch_e2e.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init killswitch_e2e "${1:-}" --hooks --display --atspi --lab

lab_topology_standard
lab_peer
lab_stand_ins
lab_system_program nft "$(command -v nft)"
lab_issue_config "$work/issued.conf"
app_in_lab "$work/issued.conf" '["198.51.100.0/24"]'
app_prefs '{"api_token": "lab-token", "last_server_id": 1, "kill_switch": true}'
lost="Соединение потеряно. Интернет заблокирован до переподключения."

# Every packet from the client's own address to the tunnelled host that crosses the router,
# counted from each loss on (an open way before it carries the client's own address).
leak_reset() {
  nsx "$R" nft -f - <<'EOF'
table inet qm_leak {}
delete table inet qm_leak
table inet qm_leak {
  chain forward {
    type filter hook forward priority 0;
    ip saddr 10.77.1.2 ip daddr 203.0.113.0/24 counter
  }
}
EOF
}
leaked() { nsx "$R" nft list table inet qm_leak | grep -o 'packets [0-9]*' | awk '{ n += $2 } END { print n + 0 }'; }

# The tunnel dies and cannot come back yet.
lose_tunnel() {
  leak_reset
  : >"$work/fail-up"
  nsx "$C" ip link del quenmarrow_vpn
  app_wait "s['badge'] == 'Подключение…' and s.get('notice') == '$lost'" 10 ||
    { fail "$1: the lost tunnel was not shown"; return 1; }
}
blocked() {
  nsx "$C" nft list table inet quenmarrow_vpn >/dev/null 2>&1 || fail "$1: no block in place: $(nsx "$C" nft list ruleset | head -20)"
  [ "$(lab_ask "$C" 203.0.113.10 2)" = "no answer" ] || fail "$1: the tunnelled host answered while blocked"
  [ "$(lab_ask "$C" 198.51.100.10)" = 10.77.1.2 ] || fail "$1: the bypass host did not answer while blocked"
  lab_ping "$C" 10.77.1.1 || fail "$1: the LAN did not answer while blocked"
  [ "$(leaked)" -eq 0 ] || fail "$1: $(leaked) packets left for the tunnelled host with the client's own address"
}
open_way() {
  [ "$(lab_ask "$C" 203.0.113.10)" = 10.77.1.2 ] || fail "$1: the direct way did not open"
  nsx "$C" nft list table inet quenmarrow_vpn >/dev/null 2>&1 && fail "$1: our table was left: $(nsx "$C" nft list ruleset)"
  return 0
}

echo "== 1: lost and back by itself"
if app_start first --autostart && app_wait 's["badge"] == "Подключено"'; then
  [ "$(lab_ask "$C" 203.0.113.10)" = 10.99.0.2 ] || fail "the tunnel carries nothing"
  if lose_tunnel first; then
    app_shot home-lost
    blocked first
    rm -f "$work/fail-up"
    app_wait 's["badge"] == "Подключено"' 40 || fail "the lost tunnel did not come back"
    [ "$(lab_ask "$C" 203.0.113.10)" = 10.99.0.2 ] || fail "the tunnel that came back carries nothing"
    [ "$(leaked)" -eq 0 ] || fail "$(leaked) packets leaked while the tunnel came back"
  fi

  echo "== 2: lost, and a press stops it"
  if lose_tunnel second; then
    app_press "push button" "Отключить"
    app_wait 's["badge"] == "Отключено"' 10 || fail "the press did not stop the lost tunnel"
    open_way second
  fi

  echo "== 3: lost, and the switch turned off"
  rm -f "$work/fail-up"
  app_press "push button" "Подключить"
  app_wait 's["badge"] == "Подключено"' 20 || fail "no connect after the press"
  if lose_tunnel third; then
    app_press "push button" "Настройки"
    app_reveal "toggle button" "Блокировать интернет без VPN"
    app_press "toggle button" "Блокировать интернет без VPN"
    lab_wait 5 bash -c "[ \"\$(ip netns exec $C timeout 2 bash -c 'exec 3<>/dev/tcp/203.0.113.10/7777 && cat <&3' 2>/dev/null)\" = 10.77.1.2 ]" ||
      fail "the switch turned off did not open the way"
    open_way third
    app_reveal "toggle button" "Блокировать интернет без VPN"
    app_press "toggle button" "Блокировать интернет без VPN"  # on again for what follows
    app_press "push button" "Назад"
  fi
  app_close
else
  fail "the program never connected: $(tail -5 "$app_log")"
fi

echo "== 4: lost, the program killed, started again"
rm -f "$work/fail-up"
if app_start fourth --autostart && app_wait 's["badge"] == "Подключено"'; then
  if lose_tunnel fourth; then
    app_kill
    blocked "after the kill"
    if app_start fifth && app_wait "s['badge'] == 'Подключение…' and s.get('notice') == '$lost'" 10; then
      app_press "push button" "Отключить"
      app_wait 's["badge"] == "Отключено"' 10 || fail "the press did not stop the lost tunnel"
      open_way "after the restart"
      app_close
    else
      fail "a new start did not show the lost tunnel"
    fi
  fi
else
  fail "the program never connected a fourth time"
fi

echo "-- pkexec calls"
cat "$work/pkexec.log"
e2e_finish
