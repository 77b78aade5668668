#!/bin/bash
# No IPv6 leaves outside the tunnel while it is up: the real VpnService (tests/e2e/tunnel_driver)
# and the real tunnel helper with the machine's nft, in a dual-stack lab (tests/e2e/lib/lab.sh
# --ipv6). The tunnel carries IPv4 only (a bypass list makes AllowedIPs 0.0.0.0/0), so the
# machine's own IPv6 route would carry every IPv6 connection past it.
#
#  before the connect an IPv6 host on the internet sees the client's address; while connected
#  it does not (the connection is refused at once), the LAN's IPv6 neighbour still answers and
#  IPv4 goes through the tunnel; after the disconnect the host sees the address again, and
#  nothing of the guard is left (nft ruleset, routes). With IPv6 switched off the tunnel still
#  comes up, and without nft at all as well (tunnel_e2e).
#
# Usage: ipv6_guard_e2e.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init ipv6_guard_e2e "${1:-}" --hooks --lab

lab_topology_standard --ipv6
lab_peer
lab_stand_ins
lab_system_program nft "$(command -v nft)"
lab_issue_config "$work/issued.conf"
printf '%s\n' 198.51.100.0/24 >"$work/bypass.txt"

snapshot() { lab_snapshot "$C" routes4 rules4 routes6 rules6 nft links; }
snapshot >"$work/before.txt"

got=$(lab_ask "$C" "$lab_inet6_host")
[ "$got" = "$lab_lan6_client" ] || fail "before the connect the IPv6 host saw '$got', expected $lab_lan6_client"

echo "== connected: IPv6 stays inside"
lab_drive_bg "$work/run.txt" connect "$work/issued.conf" "$work/bypass.txt" pause disconnect
lab_driver_said "$work/run.txt" '^paused'
if grep -q '^status: connected$' "$work/run.txt"; then
  got=$(lab_ask "$C" "$lab_inet6_host" 2)
  [ "$got" = "no answer" ] || fail "while connected the IPv6 host saw '$got'"
  # Refused, not left to time out: an application learns at once that the way is closed.
  how=$(nsx "$C" "$lab_python" -c '
import socket, sys
s = socket.socket(socket.AF_INET6)
s.settimeout(10)
try:
    s.connect((sys.argv[1], 7777))
    print("connected")
except socket.timeout:
    print("timed out")
except OSError as e:
    print(type(e).__name__)
' "$lab_inet6_host")
  [ "$how" = ConnectionRefusedError ] || fail "a TCP connection over IPv6 was not refused at once: $how"
  lab_ping "$C" "$lab_lan6_gw" || fail "the LAN's IPv6 neighbour no longer answers"
  got=$(lab_ask "$C" 203.0.113.10)
  [ "$got" = 10.99.0.2 ] || fail "IPv4 through the tunnel: the host saw '$got', expected 10.99.0.2"
  got=$(lab_ask "$C" 198.51.100.10)
  [ "$got" = 10.77.1.2 ] || fail "the bypass range: the host saw '$got', expected 10.77.1.2"
  nsx "$C" nft list table inet quenmarrow_vpn >"$work/guard.txt" 2>&1 || fail "no guard table while connected"
else
  fail "the tunnel did not come up: $(cat "$work/run.txt")"
fi
lab_drive_resume
cat "$work/run.txt"

echo "== disconnected: IPv6 as before"
got=$(lab_ask "$C" "$lab_inet6_host")
[ "$got" = "$lab_lan6_client" ] || fail "after the disconnect the IPv6 host saw '$got', expected $lab_lan6_client"
snapshot >"$work/after.txt"
diff -u "$work/before.txt" "$work/after.txt" >"$work/diff.txt" || fail "the client namespace differs after disconnect: $(cat "$work/diff.txt")"
[ -z "$(nsx "$C" nft list ruleset)" ] || fail "nftables rules were left: $(nsx "$C" nft list ruleset)"

echo "== IPv6 switched off: the tunnel still comes up"
nsx "$C" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
lab_drive connect "$work/issued.conf" "$work/bypass.txt" disconnect >"$work/off.txt" 2>&1
grep -q '^status: connected$' "$work/off.txt" || fail "with IPv6 off the tunnel did not come up: $(cat "$work/off.txt")"
grep -q '^final: disconnected$' "$work/off.txt" || fail "with IPv6 off the tunnel did not go down"
nsx "$C" sysctl -qw net.ipv6.conf.all.disable_ipv6=0

echo "-- the guard while connected"
cat "$work/guard.txt"
e2e_finish
