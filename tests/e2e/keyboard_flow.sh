#!/bin/bash
# The real program used with the keyboard alone, as a person without a mouse uses it: under a
# window manager, with keys sent to the focused window and no pointer event at all. Where the
# focus is and what the screen says are read over AT-SPI, as a screen reader reads them
# (tests/e2e/lib/harness.sh, app_outside_lab, sets up the program, the control server and the stand-ins):
#   sign in (the login field has the focus; Tab, Enter in the password field) → the focus is
#   on the power button → Space connects, and the focused button is now «Отключить» → Tab to
#   the server picker, Down picks another server, the switch dialog asks, Escape answers "no"
#   → Shift+Tab to «Настройки», Enter opens the settings → Tab to the first switch, Space turns
#   it on → Shift+Tab back to «Назад», Enter → the focus is on «Настройки» again → Tab, Enter
#   disconnects.
# With QM_SCREENSHOTS=DIR the screens are saved there with the focus on the power button, on a
# switch and in the switch dialog.
#
# Usage: keyboard_flow.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init keyboard_flow "${1:-}" --hooks --display --atspi
app_outside_lab

# One key press to the focused window (never a pointer event).
key() { timeout 10 xdotool key --delay 30 "$@"; }
# Presses `key` until the focus is on ROLE «NAME»; at most `count` times. Each press is
# followed by waiting for the focus to move, so no press is ever taken for another.
move_focus_to() {  # key count role name
  local i now
  now=$(app_at focused) || return 1
  for ((i = 0; i < $2; i++)); do
    [ "$now" = "$3"$'\t'"$4" ] && return 0
    key "$1"
    now=$(app_at focus-leaves "${now%%$'\t'*}" "${now#*$'\t'}") || return 1
  done
  [ "$now" = "$3"$'\t'"$4" ] || { echo "the focus is on: $now"; return 1; }
}

e2e_start_wm
if app_start keyboard; then
  app_at focus text Логин || fail "the login screen did not open with the focus in the login field"
  app_shot login-focus
  timeout 10 xdotool type --delay 30 demo
  key Tab
  app_at focus "password text" Пароль || fail "Tab did not go from the login to the password field"
  timeout 10 xdotool type --delay 30 demo
  key Return

  # Signed in: the focus waits for the power button to react, then lands on it.
  if app_at focus "push button" Подключить; then
    app_wait 'len(s["servers"]) == 4 and s["power_enabled"]' 5 >/dev/null || fail "no servers shown"
    app_shot home-focus
    key space
    app_at --timeout 15 wait notification Подключено || fail "Space on the power button did not connect"
    app_at focus "push button" Отключить || fail "the focused power button is not «Отключить» once connected"
    grep -q '^awg-quick up ' "$work/calls.log" || fail "awg-quick up was not run"
    app_shot home-connected-focus

    # The switch dialog, answered with Escape: nothing changes.
    selected=$(tail -n 1 "$app_state" | python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["selected"])')
    key Tab
    app_at focus "combo box" Сервер || fail "Tab did not go from the power button to the server picker"
    key Down
    if app_at wait dialog "Сменить сервер?"; then
      app_at focus "push button" Нет || fail "the switch dialog did not take the focus"
      app_shot switch-dialog-focus
      key Escape
      app_at gone dialog "Сменить сервер?" || fail "Escape did not close the switch dialog"
      app_at focus "combo box" Сервер || fail "the focus did not come back to the server picker"
      app_wait "s['selected'] == '''$selected'''" 5 >/dev/null || fail "Escape did not keep the server"
      app_at --timeout 1 wait notification Подключено || fail "Escape did not keep the tunnel"
      grep -q '^awg-quick down ' "$work/calls.log" && fail "Escape took the tunnel down"
    else
      fail "Down on the server picker did not ask to switch"
    fi

    # The settings, a switch, and back.
    move_focus_to shift+Tab 3 "push button" Настройки || fail "Shift+Tab did not reach «Настройки»"
    key Return
    app_at focus "push button" Назад || fail "the settings did not open with the focus on «Назад»"
    app_at enabled "toggle button" "Запускать при входе в систему" || fail "the login switch never reacted"
    move_focus_to Tab 6 "toggle button" "Запускать при входе в систему" || fail "Tab did not reach the login switch"
    key space
    entry=$work/keyboard-home/.config/autostart/quenmarrow-vpn.desktop
    # Waits for the file the switch writes (polled; the deadline is only for a switch that never does).
    for _ in $(seq 600); do [ -f "$entry" ] && break; sleep 0.05; done
    [ -f "$entry" ] || fail "Space on the login switch did not turn start at login on"
    app_shot settings-focus
    move_focus_to shift+Tab 6 "push button" Назад || fail "Shift+Tab did not reach «Назад»"
    key Return
    app_at focus "push button" Настройки || fail "going back did not put the focus on «Настройки» again"

    # Disconnect.
    key Tab
    app_at focus "push button" Отключить || fail "Tab did not go from «Настройки» to the power button"
    key Return
    app_at --timeout 15 wait notification Отключено || fail "Enter on the power button did not disconnect"
    app_at focus "push button" Подключить || fail "the focused power button is not «Подключить» once disconnected"
    grep -q '^awg-quick down ' "$work/calls.log" || fail "awg-quick down was not run"
  else
    fail "the focus never reached the power button after signing in"
  fi
  app_stop
fi

e2e_finish
