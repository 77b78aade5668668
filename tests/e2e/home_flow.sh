#!/bin/bash
# The real program under a private X server, against the local control server, with stand-ins
# for pkexec and ip on PATH and for awg-quick in the helper's program folder (the real tunnel
# helper from the build tree runs; app_outside_lab in tests/e2e/lib/harness.sh):
#  1. sign in with the demo account, see the servers, press the power button: "Подключение…",
#     then "Подключено"; press again: "Отключено";
#  2. with a stored token, --autostart connects the last server by itself and minimises the
#     window (under openbox, since only a window manager can iconify it).
# The program is driven as a screen reader drives it, over AT-SPI: controls are found by their
# role and name, pressed through their actions, and texts read from the objects shown. The
# home screen also reports what it shows as JSON lines (QUENMARROW_TEST_STATE_FD), for the
# history of what was shown.
# With QM_SCREENSHOTS=DIR the login screen and the home screen states are saved there.
#
# Usage: home_flow.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init home_flow "${1:-}" --hooks --display --atspi
app_outside_lab

# ---- 1. sign in, connect, disconnect ----
if app_start interactive; then
  app_at wait text Логин || fail "no login field"
  app_shot login
  app_at set-text text Логин demo
  app_at set-text "password text" Пароль demo
  app_at press "push button" Войти || fail "could not press «Войти»"
  if app_at enabled "push button" Подключить &&
    app_wait 'len(s["servers"]) == 4 and not s["loading"] and s["power_enabled"]' 15 >/dev/null; then
    [ "$(app_at names "combo box")" = Сервер ] || fail "the server picker is not labelled «Сервер»"
    app_shot home-disconnected
    echo 4 >"$work/pkexec_delay"
    app_at press "push button" Подключить
    # The button now says what a press would do, and the status is read where it is shown.
    app_at --timeout 10 wait notification "Подключение…" && app_at --timeout 1 wait "push button" Отключить && app_shot home-connecting ||
      fail "no «Подключение…» while connecting"
    app_at --timeout 15 wait notification Подключено || fail "never connected"
    [ "$(app_at describe "push button" Отключить)" = Подключено ] || fail "the power button does not describe the status"
    app_shot home-connected
    grep -q '^awg-quick up ' "$work/calls.log" || fail "awg-quick up was not run"
    echo 0 >"$work/pkexec_delay"
    app_at press "push button" Отключить
    app_at wait notification Отключено || fail "never disconnected"
    grep -q '^awg-quick down ' "$work/calls.log" || fail "awg-quick down was not run"
    seq_seen=$(app_badges)
    case "$seq_seen" in
      *"Отключено > Подключение… > Подключено > Отключено"*) ;;
      *) fail "badges in the wrong order: $seq_seen" ;;
    esac

    # A second press while the tunnel tool is still at work: the screen stays on
    # "Подключение…" until the tunnel is down again, and never says "Подключено".
    # The tool is held at work by a gate the test opens only after the app has handled the
    # second press, so the order never depends on how fast this machine is.
    seen_before=$(wc -l <"$app_state")
    mkfifo "$work/gate"
    : >"$work/hold_up"
    presses=$(tail -n 1 "$app_state" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["power_presses"])')
    app_at press "push button" Подключить
    app_at --timeout 10 wait notification "Подключение…" || fail "the first press did not connect"
    for _ in $(seq 200); do grep -q '^held up' "$work/calls.log" && break; sleep 0.05; done
    grep -q '^held up' "$work/calls.log" || fail "the tunnel tool was never started"
    app_at press "push button" Отключить
    app_wait "s['power_presses'] == $((presses + 2))" 10 >/dev/null || fail "the second press was not handled"
    rm -f "$work/hold_up"
    timeout 10 sh -c 'echo >"$1"' sh "$work/gate" || fail "the held tunnel tool did not take the gate"
    app_at --timeout 20 wait notification Отключено || fail "the second press did not end disconnected"
    grep -q '"badge": *"Подключено"' <<<"$(tail -n +"$((seen_before + 1))" "$app_state")" &&
      fail "a connect the user cancelled was shown as connected: $(tail -n +"$((seen_before + 1))" "$app_state" | python3 -c 'import json,sys; print(" > ".join(json.loads(l)["badge"] for l in sys.stdin if l.strip()))')"
    "$real_ip" link show quenmarrow_vpn >/dev/null 2>&1 && fail "the cancelled connect left the interface up"

    # The tunnel changed outside the client (a terminal, the boot unit, a crash): the screen
    # follows within a second.
    "$real_ip" tuntap add dev quenmarrow_vpn mode tun
    app_wait 's["badge"] == "Подключено"' 1 >/dev/null || fail "a tunnel brought up outside was not shown within 1 s"
    "$real_ip" link del quenmarrow_vpn
    app_wait 's["badge"] == "Отключено"' 1 >/dev/null || fail "a tunnel taken down outside was not shown within 1 s"

    # A refusal: the badge and the red line say so, and are read where they are shown.
    app_control scenario '{"method": "POST", "path": "/connect", "status": 403, "body": {"error": "Подписка истекла"}, "times": 1}' >/dev/null
    app_at press "push button" Подключить
    app_at wait notification Ошибка || fail "no error badge"
    app_at --timeout 1 wait notification "Exception: Подписка истекла" || fail "the refusal is not shown"
    app_shot home-error
  else
    fail "the home screen never showed the servers"
  fi
  app_stop
fi
"$real_ip" link del quenmarrow_vpn 2>/dev/null
rm -f "$work/calls.log"

# ---- 2. --autostart with a stored token connects and minimises ----
e2e_start_wm
mkdir -p "$work/autostart-config/quenmarrow_vpn"
printf '{"api_token": "demo-token-0d5c1f7a9e3b4d61", "last_server_id": 2}\n' \
  >"$work/autostart-config/quenmarrow_vpn/preferences.json"
chmod 600 "$work/autostart-config/quenmarrow_vpn/preferences.json"
if app_start autostart --autostart; then
  app_wait 's["badge"] == "Подключено"' 20 >/dev/null || fail "autostart did not connect"
  app_wait '(s["selected"] or "").endswith("DE-1")' 1 >/dev/null ||
    fail "autostart did not pick the stored last server"
  iconic=no
  for _ in $(seq 50); do
    xprop -id "$app_xid" WM_STATE 2>/dev/null | grep -q 'Iconic' && { iconic=yes; break; }
    sleep 0.1
  done
  [ "$iconic" = yes ] || fail "the window was not minimised: $(xprop -id "$app_xid" WM_STATE 2>&1)"
  app_stop
fi

e2e_finish
