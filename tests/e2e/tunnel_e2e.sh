#!/bin/bash
# A real tunnel, end to end: the real VpnService (through tests/e2e/tunnel_driver) and the real
# tunnel helper bring up a userspace WireGuard tunnel (wg-quick + wireguard-go behind an
# awg-quick shim) inside network namespaces made here, and take it down again.
#
#   client ──c0/r0── router ──r1/i0── internet ──i1/p0── peer (tunnel end, forwards)
#
# "The internet" is two /32s on the internet namespace's lo: 198.51.100.10 stands for a
# bypass range and must be reached through the client's ordinary default gateway (it sees the
# client's c0 address), 203.0.113.10 for everything else and must be reached through the
# tunnel (it sees the client's tunnel address). Disconnecting must leave the client namespace
# as it was. Only addresses inside the namespaces made here are used.
#
# Usage: tunnel_e2e.sh BUILD_DIR   (exit 77: cannot run here)
# QM_TUNNEL_HELPER overrides the helper (default BUILD_DIR/helpers/tunnel_helper).
source "$(dirname "$0")/lib/harness.sh"
e2e_init tunnel_e2e "${1:-}" --hooks --lab

lab_topology_standard
lab_peer
# No resolvconf anywhere: the helper writes the namespace's resolv.conf itself.
lab_stand_ins
lab_issue_config "$work/issued.conf"
# Two bypass ranges and three malformed entries that must never reach the route scripts.
printf '%s\n' 198.51.100.0/24 "192.0.2.0/24 via 10.77.1.66" 192.0.2.0/33 not-an-address 203.0.113.128/25 \
  >"$work/bypass.txt"

snapshot() { lab_snapshot "$C" routes4 rules4 nft links resolv; }  # routing, firewall, resolver
snapshot >"$work/before.txt"

check_tunnel_up() {
  local got
  got=$(nsx "$C" ip route get 198.51.100.10)
  [[ $got == *"via 10.77.1.1 dev c0"* ]] || fail "bypass range not routed through the gateway: $got"
  got=$(nsx "$C" ip route get 203.0.113.200)
  [[ $got == *"via 10.77.1.1 dev c0"* ]] || fail "second bypass range not routed through the gateway: $got"
  got=$(nsx "$C" ip route get 203.0.113.10)
  [[ $got == *"dev quenmarrow_vpn"* ]] || fail "other traffic not routed into the tunnel: $got"
  got=$(nsx "$C" ip -4 route show 192.0.2.0/24)
  [ -z "$got" ] || fail "a malformed bypass entry became a route: $got"
  got=$(lab_ask "$C" 198.51.100.10)
  [ "$got" = 10.77.1.2 ] || fail "bypass traffic: the internet saw '$got', expected the client's own 10.77.1.2"
  got=$(lab_ask "$C" 203.0.113.10)
  [ "$got" = 10.99.0.2 ] || fail "tunnel traffic: the internet saw '$got', expected the tunnel address 10.99.0.2"
  lab_ping "$C" 203.0.113.10 || fail "no ping through the tunnel"
  lab_peer_handshook || fail "the peer saw no handshake"
}

check_clean() {
  snapshot >"$work/after.txt"
  diff -u "$work/before.txt" "$work/after.txt" >"$work/diff.txt" ||
    fail "the client namespace differs after disconnect: $(cat "$work/diff.txt")"
}

# --- 1: connect and disconnect in one process ----------------------------------------------------
echo "== connect, use, disconnect"
lab_drive_bg "$work/run1.txt" connect "$work/issued.conf" "$work/bypass.txt" pause disconnect
lab_driver_said "$work/run1.txt" '^paused'
if grep -q '^status: connected$' "$work/run1.txt"; then
  check_tunnel_up
  grep -q "exec.path\">$work/opt/helpers/tunnel_helper<" "$work"/actions/*.vpn.policy 2>/dev/null ||
    fail "no polkit action naming the root-owned helper was installed"
  grep -qx 'nameserver 10.99.0.1' <<<"$(lab_resolv)" ||
    fail "the configuration's name server is not the client's: $(lab_resolv)"
else
  fail "the tunnel did not come up"
fi
lab_drive_resume
cat "$work/run1.txt"
expected=$'status: connecting\nstatus: connected\npaused\nstatus: disconnected\nfinal: disconnected'
[ "$(grep -E '^(status|paused|final)' "$work/run1.txt")" = "$expected" ] || fail "unexpected statuses in run 1"
nsx "$C" ip link show quenmarrow_vpn >/dev/null 2>&1 && fail "the interface is still there"
check_clean

# --- 2: a later process finds the tunnel up and takes it down ----------------------------------
echo "== connect, exit; a new process: check, disconnect"
lab_drive connect "$work/issued.conf" "$work/bypass.txt" >"$work/run2a.txt" 2>&1
cat "$work/run2a.txt"
grep -q '^final: connected$' "$work/run2a.txt" || fail "second connect did not come up"
check_tunnel_up
lab_drive check disconnect >"$work/run2b.txt" 2>&1
cat "$work/run2b.txt"
expected=$'status: connected\nstatus: disconnected\nfinal: disconnected'
[ "$(grep -E '^(status|final)' "$work/run2b.txt")" = "$expected" ] || fail "unexpected statuses in run 2"
check_clean

# --- 3: a hook line of the issuer's own never runs as root --------------------------------------
echo "== an issued configuration with its own PostUp"
sed "s|^\[Interface\]\$|[Interface]\nPostUp = touch $work/hook-ran|" "$work/issued.conf" >"$work/hooked.conf"
lab_drive connect "$work/hooked.conf" "$work/bypass.txt" disconnect >"$work/run3.txt" 2>&1
cat "$work/run3.txt"
grep -q '^status: error: ' "$work/run3.txt" || fail "a configuration with a foreign hook was not refused"
[ -e "$work/hook-ran" ] && fail "the issuer's hook ran as root"
check_clean

# --- 4: a second press while the tunnel tool is still at work ----------------------------------
echo "== connect, and disconnect while the tunnel tool is slow"
: >"$work/slow-up"  # the stand-in awg-quick takes 3 s for "up", as a slow handshake does
: >"$work/awg-quick.log"
lab_drive_bg "$work/run4.txt" start-connect "$work/issued.conf" "$work/bypass.txt" pause disconnect
lab_wait 30 lab_said_or_gone "$work/awg-quick.log" '^up '  # until the tool is at work
grep -q '^up ' "$work/awg-quick.log" || fail "the tunnel tool was never started"
lab_drive_resume
rm -f "$work/slow-up"
cat "$work/run4.txt"
expected=$'paused\nstatus: connecting\nstatus: disconnected\nfinal: disconnected'
[ "$(grep -E '^(status|paused|final)' "$work/run4.txt")" = "$expected" ] ||
  fail "a cancelled connect must end disconnected without ever saying connected"
nsx "$C" ip link show quenmarrow_vpn >/dev/null 2>&1 && fail "the cancelled connect left the interface"
[ -z "$(nsx "$C" ip -4 route show 198.51.100.0/24)" ] || fail "the cancelled connect left a bypass route"
check_clean

# --- 5: the tunnel changed outside the client --------------------------------------------------
echo "== taken down and brought up outside the client"
lab_drive_bg "$work/run5.txt" connect "$work/issued.conf" "$work/bypass.txt" pause disconnect
lab_driver_said "$work/run5.txt" '^paused' || fail "the tunnel did not come up"
root_copy=$root/run/quenmarrow_vpn/quenmarrow_vpn.conf
nsx "$C" env PATH="$work/bin:$PATH" "$awg_quick" down "$root_copy" >/dev/null 2>&1
lab_driver_said "$work/run5.txt" '^status: disconnected' 1 ||
  fail "a tunnel taken down outside was not reported within 1 s"
nsx "$C" env PATH="$work/bin:$PATH" "$awg_quick" up "$root_copy" >/dev/null 2>&1
connected_twice() { [ "$(grep -c '^status: connected' "$work/run5.txt")" -ge 2 ]; }
lab_wait 1 connected_twice || fail "a tunnel brought up outside was not reported within 1 s"
lab_drive_resume
cat "$work/run5.txt"
expected=$'status: connecting\nstatus: connected\npaused\nstatus: disconnected\nstatus: connected\nstatus: disconnected\nfinal: disconnected'
[ "$(grep -E '^(status|paused|final)' "$work/run5.txt")" = "$expected" ] || fail "unexpected statuses in run 5"
check_clean

# --- 6: a configuration in another spelling ---------------------------------------------------
# awg-quick reads names in any letter case, cuts lines at "#", takes CRLF and a byte-order mark;
# the same configuration spelled so must connect, and a bypass entry with host bits must still
# keep its range out of the tunnel. ([Interface] and AllowedIPs keep their spelling: the client
# places its hook lines and widens the allowed addresses only on lines that are, or start with,
# exactly those words.)
echo "== an issued configuration in another spelling, a bypass entry with host bits"
{
  printf '\xEF\xBB\xBF# issued for this test\r\n[Interface]\r\n'
  printf 'privatekey=%s\r\n' "$(cat "$work/client.key")"
  printf 'ADDRESS = 10.99.0.2/32 # tunnel address\r\ndns = 10.99.0.1\r\njc = 4\r\n\r\n'
  printf '[PEER]\r\npublickey = %s\r\n' "$(cat "$work/peer.pub")"
  printf 'AllowedIPs = 10.99.0.0/24 # the tunnel net\r\nendpoint = 10.77.3.2:51820 # the peer\r\npersistentkeepalive = 25\r\n'
} >"$work/spelled.conf"
printf '%s\n' 198.51.100.77/24 203.0.113.130/25 >"$work/hostbits.txt"
: >"$work/awg-quick.log"
lab_drive connect "$work/spelled.conf" "$work/hostbits.txt" >"$work/run6a.txt" 2>&1
cat "$work/run6a.txt"
grep -q '^final: connected$' "$work/run6a.txt" || fail "the configuration in another spelling did not connect"
check_tunnel_up
lab_drive check disconnect >"$work/run6b.txt" 2>&1
grep -q '^final: disconnected$' "$work/run6b.txt" || fail "the configuration in another spelling did not go down"
check_clean

echo "-- pkexec calls"
cat "$work/pkexec.log"
echo "-- awg-quick calls"
cat "$work/awg-quick.log"

e2e_finish
