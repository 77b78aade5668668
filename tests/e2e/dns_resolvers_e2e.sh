#!/bin/bash
# The configuration's name servers where the machine has a resolver service: the real program
# and the real tunnel helper in the lab's private system (tests/e2e/lib/lab.sh), once with
# Debian's openresolv and once with the real systemd-resolved on a private system bus, each
# installed there from its package and never on this machine.
#
# For each: connected, a lookup is answered through the tunnel and the LAN's resolver hears
# nothing; the window closed (the program disconnects and ends): lookups go to the LAN again
# and /etc/resolv.conf is byte for byte as before; connected again, the program killed,
# started again and closed: the same.
#
# Usage: dns_resolvers_e2e.sh BUILD_DIR [openresolv|resolved]   (exit 77: cannot run here)
# Without a resolver named, runs both, each in a lab of its own.
source "$(dirname "$0")/lib/harness.sh"
if [ $# -lt 2 ]; then
  status=0
  for resolver in openresolv resolved; do
    bash "$0" "${1:-}" "$resolver"
    rc=$?
    # A failure outweighs a skip.
    if [ "$rc" -ne 0 ] && [ "$status" -ne 1 ]; then status=$rc; fi
  done
  exit "$status"
fi
resolver=$2
e2e_init "dns_$resolver" "$1" --hooks --display --lab

lab_topology_standard
lab_peer
lab_stand_ins
case $resolver in
  openresolv) lab_with_openresolv ;;
  resolved) lab_with_resolved ;;
  *) echo "usage: $0 BUILD_DIR [openresolv|resolved]"; exit 2 ;;
esac
lab_dns_start lan tunnel
lab_issue_config "$work/issued.conf"
app_in_lab "$work/issued.conf"

lab_resolv >"$work/original.resolv"
same_as_before() { cmp -s <(lab_resolv) "$work/original.resolv"; }

check_connected() {
  lab_check_tunnel_dns "$1"
  # And the way the servers went in was this resolver's own. Each tool's output is taken whole
  # before it is searched: under pipefail, a `grep -q` that stops reading at its match could
  # end the tool with SIGPIPE and fail a check that holds.
  case $resolver in
    openresolv)
      grep -qx "nameserver $lab_tunnel_dns" <<<"$(nsx "$C" resolvconf -l quenmarrow_vpn 2>/dev/null)" ||
        fail "$1: resolvconf holds no record of the tunnel: $(nsx "$C" resolvconf -l 2>&1)" ;;
    resolved)
      grep -q "$lab_tunnel_dns" <<<"$(nsx "$C" resolvectl dns quenmarrow_vpn)" &&
        grep -q '~\.' <<<"$(nsx "$C" resolvectl domain quenmarrow_vpn)" ||
        fail "$1: systemd-resolved has not the tunnel's link: $(nsx "$C" resolvectl status 2>&1)"
      same_as_before || fail "$1: the stub's file was written: $(lab_resolv)" ;;
  esac
}
check_disconnected() {
  local got
  got=$(lab_lookup "probe-after-$1.example")
  [ "$got" = "$lab_lan_answer" ] || fail "$1: after the disconnect the lookup was answered by '$got', not the LAN's"
  same_as_before || fail "$1: resolv.conf after the disconnect: $(lab_resolv)"
}

echo "== $resolver: connect, look up, close"
if app_start first --autostart && app_wait 's["badge"] == "Подключено"'; then
  check_connected first
  app_close
  check_disconnected first
else
  fail "the program never connected: $(tail -5 "$app_log")"
fi

echo "== $resolver: connect, kill, start again, close"
if app_start second --autostart && app_wait 's["badge"] == "Подключено"'; then
  app_kill
  check_connected killed
  if app_start third && app_wait 's["badge"] == "Подключено"'; then
    app_close
    check_disconnected restarted
  else
    fail "the restarted program did not find the tunnel up"
  fi
else
  fail "the program never connected a second time"
fi

e2e_finish
