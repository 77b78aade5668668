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
set -uo pipefail

build=${1:?usage: tunnel_e2e.sh BUILD_DIR}
build=$(cd "$build" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; failed=1; }

[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, /run, wireguard-go)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for p in ip wg wg-quick wireguard-go nft python3 flock; do
  command -v "$p" >/dev/null || skip "$p is not installed (tools/install-deps.sh)"
done

driver=$build/tests/e2e/tunnel_driver
helper=${QM_TUNNEL_HELPER:-$build/helpers/tunnel_helper}
[ -x "$driver" ] || { echo "FAIL: $driver is not built (target tunnel_driver)"; exit 1; }
[ -x "$helper" ] || { echo "FAIL: $helper is not built (target tunnel_helper)"; exit 1; }

# The tunnel's files have fixed paths (/tmp/quenmarrow_conf, /tmp/vpn_*.sh, /run/quenmarrow_vpn)
# and its interface a fixed name: one such test at a time on this machine.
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
C=qme2e_c_$id R=qme2e_r_$id I=qme2e_i_$id P=qme2e_p_$id
peer_if=qmpeer$((id % 100000))
work=$(mktemp -d /tmp/qm_tunnel_e2e.XXXXXX)
failed=0
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for ns in $C $R $I $P; do
    # wireguard-go daemons started in our namespaces by wg-quick or by this script
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
  done
  sleep 0.3
  for ns in $C $R $I $P; do ip netns del "$ns" 2>/dev/null; done
  rm -f "/var/run/wireguard/$peer_if.sock" /var/run/wireguard/quenmarrow_vpn.sock
  rm -rf /tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh /run/quenmarrow_vpn "$work"
}
trap cleanup EXIT

nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# --- the network ---------------------------------------------------------------------------
for ns in $C $R $I $P; do
  ip netns add "$ns" || skip "cannot create network namespaces"
  nsx "$ns" ip link set lo up
  for k in all default; do nsx "$ns" sysctl -qw "net.ipv4.conf.$k.rp_filter=0"; done
done
ip link add c0 netns "$C" type veth peer name r0 netns "$R" || skip "cannot create veth pairs"
ip link add r1 netns "$R" type veth peer name i0 netns "$I"
ip link add i1 netns "$I" type veth peer name p0 netns "$P"
nsx "$C" ip addr add 10.77.1.2/24 dev c0
nsx "$R" ip addr add 10.77.1.1/24 dev r0
nsx "$R" ip addr add 10.77.2.1/24 dev r1
nsx "$I" ip addr add 10.77.2.2/24 dev i0
nsx "$I" ip addr add 10.77.3.1/24 dev i1
nsx "$P" ip addr add 10.77.3.2/24 dev p0
nsx "$I" ip addr add 198.51.100.10/32 dev lo
nsx "$I" ip addr add 203.0.113.10/32 dev lo
for pair in "$C c0" "$R r0" "$R r1" "$I i0" "$I i1" "$P p0"; do
  set -- $pair
  nsx "$1" ip link set "$2" up
done
nsx "$C" ip route add default via 10.77.1.1
nsx "$R" ip route add default via 10.77.2.2
nsx "$I" ip route add 10.77.1.0/24 via 10.77.2.1
nsx "$I" ip route add 10.99.0.0/24 via 10.77.3.2
nsx "$P" ip route add default via 10.77.3.1
for ns in $R $I $P; do nsx "$ns" sysctl -qw net.ipv4.ip_forward=1; done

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

# --- "the internet": answers every connection with the source address it sees -------------------
nsx "$I" python3 -c '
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

ask() {  # ask NS ADDRESS: the source address the internet saw
  nsx "$1" python3 -c '
import socket, sys
c = socket.create_connection((sys.argv[1], 7777), timeout=5)
print(c.recv(64).decode())
' "$2" 2>/dev/null || echo "no answer"
}

# --- the system programs the client and the helper call ------------------------------------
mkdir -p "$work/bin" "$work/awg" "$work/actions" "$work/root/run" "$work/root/usr/local/bin"
# pkexec: polkit is not running here; the test is the administrator. Like pkexec, it gives the
# program a clean environment (whose PATH has no /usr/local) that names the calling user. The
# helper's root-side folders go under the test's own, where it also looks for awg-quick.
cat >"$work/bin/pkexec" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/pkexec.log"
exec env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" PKEXEC_UID="\$(id -u)" \\
  QUENMARROW_HELPER_ROOT="$work/root" "\$@"
EOF
# awg-quick, installed under /usr/local as a user who built it from source would have it:
# wg-quick without the AmneziaWG-only keys, on a copy named after the interface.
awg_quick=$work/root/usr/local/bin/awg-quick
cat >"$awg_quick" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/awg-quick.log"
verb=\$1 target=\$2
[ "\$verb" = up ] && [ -e "$work/slow-up" ] && sleep 3
if [ -f "\$target" ]; then
  name=\$(basename "\$target" .conf)
  grep -Ev '^[[:space:]]*(Jc|Jmin|Jmax|S1|S2|H1|H2|H3|H4)[[:space:]]*=' "\$target" >"$work/awg/\$name.conf"
else
  name=\$target
fi
exec wg-quick "\$verb" "$work/awg/\$name.conf"
EOF
# resolvconf: wg-quick hands it the DNS line; only record that it did.
cat >"$work/bin/resolvconf" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/resolvconf.log"
cat >/dev/null
EOF
chmod 755 "$work/bin/"* "$awg_quick" "$work/root" "$work/root/usr" "$work/root/usr/local" "$work/root/usr/local/bin"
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
# Two bypass ranges and three malformed entries that must never reach the route scripts.
printf '%s\n' 198.51.100.0/24 "192.0.2.0/24 via 10.77.1.66" 192.0.2.0/33 not-an-address 203.0.113.128/25 \
  >"$work/bypass.txt"

# The helper as installed: a root-owned copy in a root-owned directory, so the client installs
# its polkit action (into a scratch directory) as it would under /opt.
mkdir -p "$work/opt/helpers"
cp "$helper" "$work/opt/helpers/tunnel_helper"
chmod 755 "$work/opt" "$work/opt/helpers" "$work/opt/helpers/tunnel_helper"
chmod 755 "$work"

snapshot() {  # the client namespace's IPv4 routing state and firewall
  nsx "$C" ip -4 route show table all
  echo ---
  nsx "$C" ip -4 rule show
  echo ---
  nsx "$C" nft list ruleset
  echo ---
  nsx "$C" ip -o link show | awk -F': ' '{print $2}'
}
snapshot >"$work/before.txt"

drive() {  # the driver inside the client namespace, with the stand-ins first on PATH
  nsx "$C" env PATH="$work/bin:$PATH" "$driver" --helpers "$work/opt/helpers" --policy-dir "$work/actions/" "$@"
}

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
  got=$(ask "$C" 198.51.100.10)
  [ "$got" = 10.77.1.2 ] || fail "bypass traffic: the internet saw '$got', expected the client's own 10.77.1.2"
  got=$(ask "$C" 203.0.113.10)
  [ "$got" = 10.99.0.2 ] || fail "tunnel traffic: the internet saw '$got', expected the tunnel address 10.99.0.2"
  nsx "$C" ping -c 1 -W 3 203.0.113.10 >/dev/null || fail "no ping through the tunnel"
  nsx "$P" wg show "$peer_if" latest-handshakes | awk '{exit !($2 > 0)}' || fail "the peer saw no handshake"
}

check_clean() {
  snapshot >"$work/after.txt"
  diff -u "$work/before.txt" "$work/after.txt" >"$work/diff.txt" ||
    fail "the client namespace differs after disconnect: $(cat "$work/diff.txt")"
}

# --- 1: connect and disconnect in one process ----------------------------------------------------
echo "== connect, use, disconnect"
mkfifo "$work/ctl"
drive connect "$work/issued.conf" "$work/bypass.txt" pause disconnect <"$work/ctl" >"$work/run1.txt" 2>&1 &
driver_pid=$!
pids+=($driver_pid)
exec 8>"$work/ctl"
for _ in $(seq 1 300); do
  grep -q '^paused' "$work/run1.txt" && break
  kill -0 $driver_pid 2>/dev/null || break
  sleep 0.2
done
if grep -q '^status: connected$' "$work/run1.txt"; then
  check_tunnel_up
  grep -q "exec.path\">$work/opt/helpers/tunnel_helper<" "$work"/actions/*.vpn.policy 2>/dev/null ||
    fail "no polkit action naming the root-owned helper was installed"
  grep -Eq '^-a (tun\.)?quenmarrow_vpn ' "$work/resolvconf.log" 2>/dev/null ||
    fail "wg-quick did not hand the DNS line to resolvconf"
else
  fail "the tunnel did not come up"
fi
echo >&8
exec 8>&-
wait $driver_pid
cat "$work/run1.txt"
expected=$'status: connecting\nstatus: connected\npaused\nstatus: disconnected\nfinal: disconnected'
[ "$(grep -E '^(status|paused|final)' "$work/run1.txt")" = "$expected" ] || fail "unexpected statuses in run 1"
nsx "$C" ip link show quenmarrow_vpn >/dev/null 2>&1 && fail "the interface is still there"
check_clean

# --- 2: a later process finds the tunnel up and takes it down ----------------------------------
echo "== connect, exit; a new process: check, disconnect"
drive connect "$work/issued.conf" "$work/bypass.txt" >"$work/run2a.txt" 2>&1
cat "$work/run2a.txt"
grep -q '^final: connected$' "$work/run2a.txt" || fail "second connect did not come up"
check_tunnel_up
drive check disconnect >"$work/run2b.txt" 2>&1
cat "$work/run2b.txt"
expected=$'status: connected\nstatus: disconnected\nfinal: disconnected'
[ "$(grep -E '^(status|final)' "$work/run2b.txt")" = "$expected" ] || fail "unexpected statuses in run 2"
check_clean

# --- 3: a hook line of the issuer's own never runs as root --------------------------------------
echo "== an issued configuration with its own PostUp"
sed "s|^\[Interface\]\$|[Interface]\nPostUp = touch $work/hook-ran|" "$work/issued.conf" >"$work/hooked.conf"
drive connect "$work/hooked.conf" "$work/bypass.txt" disconnect >"$work/run3.txt" 2>&1
cat "$work/run3.txt"
grep -q '^status: error: ' "$work/run3.txt" || fail "a configuration with a foreign hook was not refused"
[ -e "$work/hook-ran" ] && fail "the issuer's hook ran as root"
check_clean

# --- 4: a second press while the tunnel tool is still at work ----------------------------------
echo "== connect, and disconnect while the tunnel tool is slow"
: >"$work/slow-up"  # the stand-in awg-quick takes 3 s for "up", as a slow handshake does
: >"$work/awg-quick.log"
mkfifo "$work/ctl4"
drive start-connect "$work/issued.conf" "$work/bypass.txt" pause disconnect <"$work/ctl4" >"$work/run4.txt" 2>&1 &
driver_pid=$!
pids+=($driver_pid)
exec 8>"$work/ctl4"
for _ in $(seq 1 300); do  # until the tool is at work
  grep -q '^up ' "$work/awg-quick.log" && break
  kill -0 $driver_pid 2>/dev/null || break
  sleep 0.1
done
grep -q '^up ' "$work/awg-quick.log" || fail "the tunnel tool was never started"
echo >&8
exec 8>&-
wait $driver_pid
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
mkfifo "$work/ctl5"
drive connect "$work/issued.conf" "$work/bypass.txt" pause disconnect <"$work/ctl5" >"$work/run5.txt" 2>&1 &
driver_pid=$!
pids+=($driver_pid)
exec 8>"$work/ctl5"
seen_within() {  # seen_within TENTHS PATTERN: the driver reported PATTERN within that time
  for _ in $(seq 1 "$1"); do
    grep -q "$2" "$work/run5.txt" && return 0
    sleep 0.1
  done
  grep -q "$2" "$work/run5.txt"
}
seen_within 300 '^paused' || fail "the tunnel did not come up"
root_copy=$work/root/run/quenmarrow_vpn/quenmarrow_vpn.conf
nsx "$C" env PATH="$work/bin:$PATH" "$awg_quick" down "$root_copy" >/dev/null 2>&1
seen_within 10 '^status: disconnected' || fail "a tunnel taken down outside was not reported within 1 s"
nsx "$C" env PATH="$work/bin:$PATH" "$awg_quick" up "$root_copy" >/dev/null 2>&1
for _ in $(seq 1 10); do
  [ "$(grep -c '^status: connected' "$work/run5.txt")" -ge 2 ] && break
  sleep 0.1
done
[ "$(grep -c '^status: connected' "$work/run5.txt")" -ge 2 ] ||
  fail "a tunnel brought up outside was not reported within 1 s"
echo >&8
exec 8>&-
wait $driver_pid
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
drive connect "$work/spelled.conf" "$work/hostbits.txt" >"$work/run6a.txt" 2>&1
cat "$work/run6a.txt"
grep -q '^final: connected$' "$work/run6a.txt" || fail "the configuration in another spelling did not connect"
check_tunnel_up
drive check disconnect >"$work/run6b.txt" 2>&1
grep -q '^final: disconnected$' "$work/run6b.txt" || fail "the configuration in another spelling did not go down"
check_clean

echo "-- pkexec calls"
cat "$work/pkexec.log"
echo "-- awg-quick calls"
cat "$work/awg-quick.log"
echo "-- resolvconf calls"
cat "$work/resolvconf.log"

if [ "$failed" -ne 0 ]; then
  echo "tunnel_e2e: FAILED"
  exit 1
fi
echo "tunnel_e2e: passed"
