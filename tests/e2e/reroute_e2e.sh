#!/bin/bash
# The bypass routes follow the network while the tunnel is up, end to end: the real VpnService
# (through tests/e2e/tunnel_driver) and the real tunnel helper, a userspace WireGuard tunnel
# (wg-quick + wireguard-go behind an awg-quick shim), and a client with two uplinks, inside
# network namespaces made here.
#
#          ┌─c0── A ──── internet A (198.51.100.10 answers) ──┐
#   client ┤                                                   ├── peer (tunnel end,
#          └─c1── B ──── internet B (198.51.100.10 answers) ──┘    203.0.113.10 answers)
#
# Each internet answers a connection to 198.51.100.10 (the bypass range 198.51.100.0/24) with
# the source address it sees, so the answer names the uplink the client used: 10.77.1.2 through
# A, 10.78.1.2 through B. The peer answers on 203.0.113.10, which only the tunnel reaches; it
# sees the client's tunnel address 10.99.0.2. Both internets reach the peer, so the tunnel
# itself survives the switch (WireGuard follows the client to its new address).
#
# Steps: connect with the default route via A; switch the default route to B (the bypass routes
# must follow while tunnelled traffic stays in the tunnel); take B's device down and
# up again and re-add the route (the kernel drops the bypass routes with the device; they must
# come back); disconnect (no bypass route may remain via A or B). All along, no packet for a
# tunnelled address may cross either router.
#
# Then the same while the tunnel is lost with the kill switch on: connected through A with B's
# cable out (c1 down), the tunnel's interface deleted and its way back refused; B's cable in and
# the default route to B. The block must follow with no prompt (B's LAN allowed, the tunnelled
# host still unreachable and nothing for it on either router), and the tunnel that comes back
# must go out through B: its bypass routes via B and none left via A, the peer seeing the
# client's B-side address.
#
# Usage: reroute_e2e.sh BUILD_DIR   (exit 77: cannot run here)
# QM_TUNNEL_HELPER overrides the helper (default BUILD_DIR/helpers/tunnel_helper).
source "$(dirname "$0")/lib/harness.sh"
e2e_init reroute_e2e "${1:-}" --hooks --lab ping

lab_topology_two_uplinks

# A packet for a tunnelled address crossing a router is a leak: each router counts them.
for ns in $RA $RB; do
  nsx "$ns" nft -f - <<'EOF'
table inet qm_leak {
  chain forward { type filter hook forward priority 0; ip daddr 203.0.113.0/24 counter; }
  chain input { type filter hook input priority 0; ip daddr 203.0.113.0/24 counter; }
}
EOF
done
leaks() {  # packets for tunnelled addresses seen by the routers
  local n=0 c
  for ns in $RA $RB; do
    for c in $(nsx "$ns" nft list table inet qm_leak | grep -o 'packets [0-9]*' | awk '{print $2}'); do
      n=$((n + c))
    done
  done
  echo "$n"
}

lab_peer
# Today's helper still hands the DNS line to awg-quick, whose wg-quick pipes it to resolvconf.
lab_stand_ins
lab_issue_config "$work/issued.conf"
printf '%s\n' 198.51.100.0/24 192.0.2.0/24 >"$work/bypass.txt"

ask() { lab_ask "$C" "$1" 2; }  # the source address the host at $1 saw
bypass_route() { nsx "$C" ip -4 route show 198.51.100.0/24; }
# The bypass routes go via B and the bypass host sees the client's B-side address.
bypass_via_b() { [[ $(bypass_route) == *"via 10.78.1.1 dev c1"* ]] && [ "$(ask 198.51.100.10)" = 10.78.1.2 ]; }
snapshot() { lab_snapshot "$C" rules4 nft links; }  # the client's rules, firewall and links
snapshot >"$work/before.txt"

# --- connect through A --------------------------------------------------------------------------
lab_drive_bg "$work/run.txt" connect "$work/issued.conf" "$work/bypass.txt" pause disconnect
lab_driver_said "$work/run.txt" '^paused'
grep -q '^status: connected$' "$work/run.txt" || { cat "$work/run.txt"; echo "FAIL: the tunnel did not come up"; exit 1; }

echo "== connected through A"
got=$(ask 198.51.100.10)
[ "$got" = 10.77.1.2 ] || fail "bypass traffic through A: the host saw '$got', expected the client's A-side 10.77.1.2"
got=$(ask 203.0.113.10)
[ "$got" = 10.99.0.2 ] || fail "tunnelled traffic: the host saw '$got', expected the tunnel address 10.99.0.2"

# Tunnelled traffic flows the whole time from here on; the routers count any that leaks.
ip netns exec "$C" ping -q -i 0.02 203.0.113.10 >"$work/ping.txt" 2>&1 &  # ping itself is the job
ping_pid=$!
lab_pids+=($ping_pid)

# --- the default route moves to B -----------------------------------------------------------------
echo "== default route via B"
nsx "$C" ip route replace default via 10.78.1.1
# How fast the routes follow is bench/reroute_bench.sh's figure; here only that they do.
lab_wait 20 bypass_via_b ||
  fail "bypass traffic did not move to B (route: $(bypass_route); host saw '$(ask 198.51.100.10)')"
got=$(ask 203.0.113.10)
[ "$got" = 10.99.0.2 ] || fail "tunnelled traffic after the switch: the host saw '$got', expected 10.99.0.2"
[ -z "$(nsx "$C" ip -4 route show 198.51.100.0/24 via 10.77.1.1)" ] || fail "a bypass route via A remains"

# --- B's device goes down and comes back -------------------------------------------------------
echo "== B's device down and up, the route re-added"
nsx "$C" ip link set c1 down
[ -z "$(bypass_route)" ] || fail "the kernel kept the bypass route of a device that went down: $(bypass_route)"
nsx "$C" ip link set c1 up
nsx "$C" ip route add default via 10.78.1.1
lab_wait 20 bypass_via_b ||
  fail "the bypass routes did not come back through B (route: $(bypass_route); host saw '$(ask 198.51.100.10)')"
got=$(ask 203.0.113.10)
[ "$got" = 10.99.0.2 ] || fail "tunnelled traffic after the device came back: the host saw '$got', expected 10.99.0.2"

# ping prints its summary on SIGALRM (a background job of a script ignores SIGINT).
kill -ALRM $ping_pid 2>/dev/null
wait $ping_pid 2>/dev/null
n=$(leaks)
pinged=$(grep -o '[0-9]* packets transmitted, [0-9]* received' "$work/ping.txt")
echo "tunnelled pings during the moves: $pinged; seen by the routers: $n"
[[ $pinged =~ \ ([1-9][0-9]*)\ received ]] || fail "no ping went through the tunnel while the routes moved"
[ "$n" -eq 0 ] || fail "$n packets for a tunnelled address left outside the tunnel"

# --- disconnect --------------------------------------------------------------------------------
lab_drive_resume
cat "$work/run.txt"
expected=$'status: connecting\nstatus: connected\npaused\nstatus: disconnected\nfinal: disconnected'
[ "$(grep -E '^(status|paused|final|disconnect failed)' "$work/run.txt")" = "$expected" ] ||
  fail "unexpected statuses: the screens must see nothing while the routes move"
for gw in 10.77.1.1 10.78.1.1; do
  left=$(nsx "$C" ip -4 route show via "$gw" | grep -v '^default')
  [ -z "$left" ] || fail "routes via $gw remain after disconnect: $left"
done
nsx "$C" ip link show quenmarrow_vpn >/dev/null 2>&1 && fail "the interface is still there"
snapshot >"$work/after.txt"
diff -u "$work/before.txt" "$work/after.txt" >"$work/diff.txt" ||
  fail "the client namespace differs after disconnect: $(cat "$work/diff.txt")"

echo "-- pkexec calls"
cat "$work/pkexec.log"
echo "-- root's PreDown copy after the last move"
cat "$work/root/run/quenmarrow_vpn/vpn_predown.sh"

# --- lost with the kill switch on, the way out changes meanwhile ----------------------------------
echo "== lost with the switch on, then B's cable in and the default route via B"
lab_system_program nft "$(command -v nft)"
nsx "$C" ip route replace default via 10.77.1.1
nsx "$C" ip link set c1 down
: >"$work/pkexec.log"
lab_drive_bg "$work/lost.txt" killswitch on connect "$work/issued.conf" "$work/bypass.txt" pause disconnect
lab_driver_said "$work/lost.txt" '^paused'
grep -q '^status: connected$' "$work/lost.txt" || { cat "$work/lost.txt"; fail "the tunnel did not come up with the switch on"; }
lan4() { nsx "$C" nft list set inet quenmarrow_vpn lan4 2>/dev/null; }
said() { [ "$(grep -c "^status: $1\$" "$work/lost.txt")" -ge "$2" ]; }
: >"$work/fail-up"
nsx "$C" ip link del quenmarrow_vpn
lab_wait 20 said connecting 2 || fail "the lost tunnel was not reported"
nsx "$C" nft list table inet quenmarrow_vpn >/dev/null 2>&1 || fail "lost: no block in place"
[[ $(lan4) == *10.77.1.0/24* && $(lan4) != *10.78.1.0/24* ]] || fail "lost, before the change: the block's LAN is not A's alone: $(lan4)"

nsx "$C" ip link set c1 up
nsx "$C" ip route replace default via 10.78.1.1
b_lan_allowed() { [[ $(lan4) == *10.78.1.0/24* ]]; }
lab_wait 20 b_lan_allowed || fail "lost: the block did not follow to B's LAN: $(lan4)"
grep -q 'reroute 10.78.1.1 c1$' "$work/pkexec.log" || fail "lost: no reroute to B was asked of root: $(cat "$work/pkexec.log")"
lab_ping "$C" 10.78.1.1 || fail "lost: B's LAN does not answer through the block"
[ "$(lab_ask "$C" 203.0.113.10 2)" = "no answer" ] || fail "lost: the tunnelled host answered outside the tunnel"
n=$(leaks)
[ "$n" -eq 0 ] || fail "lost: $n packets for a tunnelled address left outside the tunnel"

rm -f "$work/fail-up"
lab_wait 40 said connected 2 || fail "the lost tunnel did not come back"
lab_wait 20 bypass_via_b ||
  fail "the tunnel came back, but its bypass routes do not go via B (route: $(bypass_route); host saw '$(ask 198.51.100.10)')"
[ -z "$(nsx "$C" ip -4 route show 198.51.100.0/24 via 10.77.1.1)" ] || fail "a bypass route via A was left from the lost tunnel"
got=$(ask 203.0.113.10)
[ "$got" = 10.99.0.2 ] || fail "the tunnel that came back carries nothing: the host saw '$got'"
nsx "$P" wg show "$peer_if" endpoints | grep -q '10\.78\.1\.2:' ||
  fail "the tunnel did not come back through B: the peer sees $(nsx "$P" wg show "$peer_if" endpoints)"
n=$(leaks)
[ "$n" -eq 0 ] || fail "$n packets for a tunnelled address left outside the tunnel while it was lost"
echo "row lost-and-moved: the block followed to B's LAN, the tunnel came back through 10.78.1.1; seen by the routers: $n"
lab_drive_resume
grep -q '^final: disconnected$' "$work/lost.txt" || { cat "$work/lost.txt"; fail "no disconnect at the end"; }
nsx "$C" nft list table inet quenmarrow_vpn >/dev/null 2>&1 && fail "the block was left after the disconnect"
for gw in 10.77.1.1 10.78.1.1; do
  left=$(nsx "$C" ip -4 route show via "$gw" | grep -v '^default')
  [ -z "$left" ] || fail "routes via $gw remain after the lost tunnel's disconnect: $left"
done
echo "-- pkexec calls while lost"
cat "$work/pkexec.log"

e2e_finish
