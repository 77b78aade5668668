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
# must follow within 2 s while tunnelled traffic stays in the tunnel); take B's device down and
# up again and re-add the route (the kernel drops the bypass routes with the device; they must
# come back); disconnect (no bypass route may remain via A or B). All along, no packet for a
# tunnelled address may cross either router.
#
# Usage: reroute_e2e.sh BUILD_DIR   (exit 77: cannot run here)
# QM_TUNNEL_HELPER overrides the helper (default BUILD_DIR/helpers/tunnel_helper).
set -uo pipefail

build=${1:?usage: reroute_e2e.sh BUILD_DIR}
build=$(cd "$build" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; failed=1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, /run, wireguard-go)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for p in ip wg wg-quick wireguard-go nft python3 flock ping; do
  command -v "$p" >/dev/null || skip "$p is not installed (tools/install-deps.sh)"
done

driver=$build/tests/e2e/tunnel_driver
helper=${QM_TUNNEL_HELPER:-$build/helpers/tunnel_helper}
[ -x "$driver" ] || { echo "FAIL: $driver is not built (target tunnel_driver)"; exit 1; }
[ -x "$helper" ] || { echo "FAIL: $helper is not built (target tunnel_helper)"; exit 1; }

# The tunnel's files have fixed paths and its interface a fixed name: one such test at a time.
exec 9>/run/lock/quenmarrow_tunnel_paths.lock
flock -w 300 9 || skip "another tunnel test holds /run/lock/quenmarrow_tunnel_paths.lock"
if [ -e /var/run/wireguard/quenmarrow_vpn.sock ] || ip link show quenmarrow_vpn >/dev/null 2>&1; then
  echo "FAIL: a quenmarrow_vpn tunnel is already up on this machine; not touching it"
  exit 1
fi
for f in /tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh /run/quenmarrow_vpn; do
  [ -e "$f" ] && { echo "FAIL: $f exists: left by a running client or an earlier run; not touching it"; exit 1; }
done

id=$$
C=qmre_c_$id RA=qmre_ra_$id RB=qmre_rb_$id IA=qmre_ia_$id IB=qmre_ib_$id P=qmre_p_$id
peer_if=qmpeer$((id % 100000))
work=$(mktemp -d /tmp/qm_reroute_e2e.XXXXXX)
failed=0
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for ns in $C $RA $RB $IA $IB $P; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
  done
  sleep 0.3
  for ns in $C $RA $RB $IA $IB $P; do ip netns del "$ns" 2>/dev/null; done
  rm -f "/var/run/wireguard/$peer_if.sock" /var/run/wireguard/quenmarrow_vpn.sock
  rm -rf /tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh "$work"
}
trap cleanup EXIT

nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# --- the network ---------------------------------------------------------------------------
for ns in $C $RA $RB $IA $IB $P; do
  ip netns add "$ns" || skip "cannot create network namespaces"
  nsx "$ns" ip link set lo up
  for k in all default; do nsx "$ns" sysctl -qw "net.ipv4.conf.$k.rp_filter=0"; done
done
ip link add c0 netns "$C" type veth peer name ra0 netns "$RA" || skip "cannot create veth pairs"
ip link add c1 netns "$C" type veth peer name rb0 netns "$RB"
ip link add ra1 netns "$RA" type veth peer name ia0 netns "$IA"
ip link add rb1 netns "$RB" type veth peer name ib0 netns "$IB"
ip link add ia1 netns "$IA" type veth peer name pa0 netns "$P"
ip link add ib1 netns "$IB" type veth peer name pb0 netns "$P"
nsx "$C" ip addr add 10.77.1.2/24 dev c0
nsx "$C" ip addr add 10.78.1.2/24 dev c1
nsx "$RA" ip addr add 10.77.1.1/24 dev ra0
nsx "$RA" ip addr add 10.77.2.1/24 dev ra1
nsx "$RB" ip addr add 10.78.1.1/24 dev rb0
nsx "$RB" ip addr add 10.78.2.1/24 dev rb1
nsx "$IA" ip addr add 10.77.2.2/24 dev ia0
nsx "$IA" ip addr add 10.77.3.1/24 dev ia1
nsx "$IB" ip addr add 10.78.2.2/24 dev ib0
nsx "$IB" ip addr add 10.78.3.1/24 dev ib1
nsx "$P" ip addr add 10.77.3.2/24 dev pa0
nsx "$P" ip addr add 10.78.3.2/24 dev pb0
nsx "$IA" ip addr add 198.51.100.10/32 dev lo
nsx "$IB" ip addr add 198.51.100.10/32 dev lo
nsx "$P" ip addr add 203.0.113.10/32 dev lo
for pair in "$C c0" "$C c1" "$RA ra0" "$RA ra1" "$RB rb0" "$RB rb1" "$IA ia0" "$IA ia1" "$IB ib0" "$IB ib1" \
  "$P pa0" "$P pb0"; do
  set -- $pair
  nsx "$1" ip link set "$2" up
done
nsx "$C" ip route add default via 10.77.1.1
nsx "$RA" ip route add default via 10.77.2.2
nsx "$RB" ip route add default via 10.78.2.2
nsx "$IA" ip route add 10.77.1.0/24 via 10.77.2.1
nsx "$IB" ip route add 10.78.1.0/24 via 10.78.2.1
# The tunnel's endpoint is the peer's A-side address; internet B reaches it too.
nsx "$IB" ip route add 10.77.3.2/32 via 10.78.3.2
nsx "$P" ip route add 10.77.1.0/24 via 10.77.3.1
nsx "$P" ip route add 10.78.1.0/24 via 10.78.3.1
for ns in $RA $RB $IA $IB $P; do nsx "$ns" sysctl -qw net.ipv4.ip_forward=1; done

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

# --- the peer: the other end of the tunnel ---------------------------------------------------
umask 077
wg genkey >"$work/client.key"
wg pubkey <"$work/client.key" >"$work/client.pub"
wg genkey >"$work/peer.key"
wg pubkey <"$work/peer.key" >"$work/peer.pub"
nsx "$P" wireguard-go "$peer_if" >"$work/peer-wg.log" 2>&1 || { cat "$work/peer-wg.log"; skip "wireguard-go cannot start"; }
nsx "$P" wg set "$peer_if" listen-port 51820 private-key "$work/peer.key" \
  peer "$(cat "$work/client.pub")" allowed-ips 10.99.0.2/32
nsx "$P" ip addr add 10.99.0.1/24 dev "$peer_if"
nsx "$P" ip link set "$peer_if" up

# --- the answering hosts: each tells the source address it sees -------------------------------
for ns in $IA $IB $P; do
  nsx "$ns" python3 -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7777))
s.listen(16)
while True:
    c, a = s.accept()
    c.sendall(a[0].encode())
    c.close()
' &
  pids+=($!)
done

ask() {  # ask ADDRESS: the source address the host there saw (bash, not python: it starts at once)
  local got
  got=$(nsx "$C" timeout 2 bash -c 'exec 3<>"/dev/tcp/$1/7777" && cat <&3' _ "$1" 2>/dev/null)
  echo "${got:-no answer}"
}
bypass_route() { nsx "$C" ip -4 route show 198.51.100.0/24; }

# --- the system programs the client and the helper call ------------------------------------
mkdir -p "$work/bin" "$work/awg" "$work/actions" "$work/root/run" "$work/root/usr/local/bin" "$work/root/usr/sbin"
# pkexec: polkit is not running here; the test is the administrator. Like pkexec, it gives the
# program a clean environment (whose PATH has no /usr/local) that names the calling user. The
# helper's root-side folders go under the test's own, where it also looks for awg-quick and ip.
cat >"$work/bin/pkexec" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/pkexec.log"
exec env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" PKEXEC_UID="\$(id -u)" \\
  QUENMARROW_HELPER_ROOT="$work/root" "\$@"
EOF
awg_quick=$work/root/usr/local/bin/awg-quick
cat >"$awg_quick" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/awg-quick.log"
verb=\$1 target=\$2
if [ -f "\$target" ]; then
  name=\$(basename "\$target" .conf)
  grep -Ev '^[[:space:]]*(Jc|Jmin|Jmax|S1|S2|H1|H2|H3|H4)[[:space:]]*=' "\$target" >"$work/awg/\$name.conf"
else
  name=\$target
fi
exec wg-quick "\$verb" "$work/awg/\$name.conf"
EOF
# The system's own ip, where the helper looks for it.
cp "$(command -v ip)" "$work/root/usr/sbin/ip"
cat >"$work/bin/resolvconf" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/resolvconf.log"
cat >/dev/null
EOF
chmod 755 "$work/bin/"* "$awg_quick" "$work/root" "$work/root/usr" "$work/root/usr/local" \
  "$work/root/usr/local/bin" "$work/root/usr/sbin" "$work/root/usr/sbin/ip"
umask 022

cat >"$work/issued.conf" <<EOF
[Interface]
PrivateKey = $(cat "$work/client.key")
Address = 10.99.0.2/32
DNS = 10.99.0.1
Jc = 4
Jmin = 40
Jmax = 70
S1 = 0
S2 = 0
H1 = 1
H2 = 2
H3 = 3
H4 = 4

[Peer]
PublicKey = $(cat "$work/peer.pub")
AllowedIPs = 10.99.0.0/24
Endpoint = 10.77.3.2:51820
PersistentKeepalive = 25

EOF
printf '%s\n' 198.51.100.0/24 192.0.2.0/24 >"$work/bypass.txt"

mkdir -p "$work/opt/helpers"
cp "$helper" "$work/opt/helpers/tunnel_helper"
chmod 755 "$work/opt" "$work/opt/helpers" "$work/opt/helpers/tunnel_helper"
chmod 755 "$work"

snapshot() {  # the client namespace's rules, firewall and links
  nsx "$C" ip -4 rule show
  echo ---
  nsx "$C" nft list ruleset
  echo ---
  nsx "$C" ip -o link show | awk -F': ' '{print $2}'
}
snapshot >"$work/before.txt"

# --- connect through A --------------------------------------------------------------------------
mkfifo "$work/ctl"
nsx "$C" env PATH="$work/bin:$PATH" "$driver" --helpers "$work/opt/helpers" --policy-dir "$work/actions/" \
  connect "$work/issued.conf" "$work/bypass.txt" pause disconnect <"$work/ctl" >"$work/run.txt" 2>&1 &
driver_pid=$!
pids+=($driver_pid)
exec 8>"$work/ctl"
for _ in $(seq 1 300); do
  grep -q '^paused' "$work/run.txt" && break
  kill -0 $driver_pid 2>/dev/null || break
  sleep 0.1
done
grep -q '^status: connected$' "$work/run.txt" || { cat "$work/run.txt"; echo "FAIL: the tunnel did not come up"; exit 1; }

echo "== connected through A"
got=$(ask 198.51.100.10)
[ "$got" = 10.77.1.2 ] || fail "bypass traffic through A: the host saw '$got', expected the client's A-side 10.77.1.2"
got=$(ask 203.0.113.10)
[ "$got" = 10.99.0.2 ] || fail "tunnelled traffic: the host saw '$got', expected the tunnel address 10.99.0.2"

# Tunnelled traffic flows the whole time from here on; the routers count any that leaks.
ip netns exec "$C" ping -q -i 0.02 203.0.113.10 >"$work/ping.txt" 2>&1 &  # ping itself is the job
ping_pid=$!
pids+=($ping_pid)

# --- the default route moves to B -----------------------------------------------------------------
echo "== default route via B"
start=$(now_ms)
nsx "$C" ip route replace default via 10.78.1.1
got=""
while [ $(( $(now_ms) - start )) -lt 2000 ]; do
  if [[ $(bypass_route) == *"via 10.78.1.1 dev c1"* ]]; then
    got=$(ask 198.51.100.10)
    [ "$got" = 10.78.1.2 ] && break
  fi
  sleep 0.05
done
elapsed=$(( $(now_ms) - start ))
echo "bypass host saw '$got' ${elapsed} ms after the switch"
[ "$got" = 10.78.1.2 ] && [ "$elapsed" -le 2000 ] ||
  fail "bypass traffic did not move to B within 2 s (route: $(bypass_route); host saw '$got')"
got=$(ask 203.0.113.10)
[ "$got" = 10.99.0.2 ] || fail "tunnelled traffic after the switch: the host saw '$got', expected 10.99.0.2"
[ -z "$(nsx "$C" ip -4 route show 198.51.100.0/24 via 10.77.1.1)" ] || fail "a bypass route via A remains"

# --- B's device goes down and comes back -------------------------------------------------------
echo "== B's device down and up, the route re-added"
nsx "$C" ip link set c1 down
[ -z "$(bypass_route)" ] || fail "the kernel kept the bypass route of a device that went down: $(bypass_route)"
nsx "$C" ip link set c1 up
nsx "$C" ip route add default via 10.78.1.1
start=$(now_ms)
got=""
while [ $(( $(now_ms) - start )) -lt 2000 ]; do
  if [[ $(bypass_route) == *"via 10.78.1.1 dev c1"* ]]; then
    got=$(ask 198.51.100.10)
    [ "$got" = 10.78.1.2 ] && break
  fi
  sleep 0.05
done
elapsed=$(( $(now_ms) - start ))
echo "bypass host saw '$got' ${elapsed} ms after the route came back"
[ "$got" = 10.78.1.2 ] || fail "the bypass routes did not come back through B (route: $(bypass_route); host saw '$got')"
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
echo >&8
exec 8>&-
wait $driver_pid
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

if [ "$failed" -ne 0 ]; then
  echo "reroute_e2e: FAILED"
  exit 1
fi
echo "reroute_e2e: passed"
