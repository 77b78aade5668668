#!/bin/bash
# What a hostile local user can make the root helper do, end to end: the real helper run the
# way pkexec runs it, on files the user wrote in /tmp, with a real userspace tunnel and a client
# with two uplinks inside network namespaces made here (tests/e2e/lib/harness.sh, lab.sh).
#
#   - a second `up` over the live tunnel, its PreDown rewritten to delete the default route and
#     its DNS to another server;
#   - `reroute` to the device "-force", and to a gateway the device does not reach;
#   - with no tunnel, a configuration with 60,000 name servers.
#
# Each fails with one line, and the client namespace is as it was before it: /etc/resolv.conf
# byte for byte, the routes (the default route and the bypass routes), nftables, root's copies.
# The tunnel's own down still removes exactly its bypass routes, nothing of ours is left in
# nftables, and a normal connect and disconnect work afterwards.
#
# Usage: helper_hostile_e2e.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init helper_hostile_e2e "${1:-}" --hooks --lab

lab_topology_two_uplinks
lab_peer
lab_stand_ins
lab_issue_config "$work/issued.conf"
printf '%s\n' 198.51.100.0/24 192.0.2.0/24 >"$work/bypass.txt"

# What a verb may not change: the resolver's bytes, the routes, the firewall, root's copies.
state() {
  lab_snapshot "$C" resolv routes4 rules4 nft links
  echo "--- root's copies"
  (cd "$root/run/quenmarrow_vpn" 2>/dev/null && sha256sum -- * 2>/dev/null)
}
# The helper as the client's pkexec runs it, in the client's namespace.
as_user() { nsx "$C" "$work/bin/pkexec" "$work/opt/helpers/tunnel_helper" "$@"; }

# hostile NAME EXPECTED_REASON ARGS...: the verb fails with one line naming the reason, and the
# state is what it was.
hostile() {
  local name=$1 reason=$2 out rc
  shift 2
  echo "== $name"
  state >"$work/before-verb.txt"
  out=$(as_user "$@" 2>&1)
  rc=$?
  echo "$out"
  [ "$rc" -ne 0 ] || fail "$name: the helper ended with 0"
  [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "$name: more than one line"
  [[ $out == "tunnel_helper: "*"$reason"* ]] || fail "$name: expected the reason '$reason'"
  state >"$work/after-verb.txt"
  diff -u "$work/before-verb.txt" "$work/after-verb.txt" >"$work/diff.txt" ||
    fail "$name changed the client namespace: $(cat "$work/diff.txt")"
}

nothing_of_ours() {
  local tables
  tables=$(nsx "$C" nft list tables)
  [[ $tables != *quenmarrow* ]] || fail "$1: our nftables table is still there: $tables"
}

lab_snapshot "$C" resolv routes4 rules4 nft links >"$work/clean.txt"

# --- up, then the hostile verbs over the live tunnel ------------------------------------------
echo "== connect"
lab_drive_bg "$work/run1.txt" connect "$work/issued.conf" "$work/bypass.txt" pause disconnect
lab_driver_said "$work/run1.txt" '^paused'
grep -q '^status: connected$' "$work/run1.txt" || { cat "$work/run1.txt" "$work/pkexec.log"; echo "FAIL: the tunnel did not come up"; exit 1; }
[[ $(nsx "$C" ip -4 route show 198.51.100.0/24) == *"via 10.77.1.1 dev c0"* ]] || fail "no bypass route via A"
# The client's files as it wrote them, to write the hostile ones from.
cp /tmp/quenmarrow_conf/quenmarrow_vpn.conf "$work/good.conf"
cp /tmp/vpn_postup.sh "$work/good_postup.sh"
cp /tmp/vpn_predown.sh "$work/good_predown.sh"

printf '%s\n' '#!/bin/bash' "ip -4 -force -batch - <<'BATCH'" 'route del 0.0.0.0/0 via 10.77.1.1 dev c0' BATCH 'exit 0' \
  >/tmp/vpn_predown.sh
sed 's/^DNS = .*/DNS = 192.0.2.99/' "$work/good.conf" >/tmp/quenmarrow_conf/quenmarrow_vpn.conf
hostile "a second up, PreDown and DNS rewritten" "is already up" up /tmp/quenmarrow_conf/quenmarrow_vpn.conf
hostile "the same, with the block" "is already up" up /tmp/quenmarrow_conf/quenmarrow_vpn.conf block
cp "$work/good.conf" /tmp/quenmarrow_conf/quenmarrow_vpn.conf
cp "$work/good_predown.sh" /tmp/vpn_predown.sh

hostile "reroute to -force" "reroute accepts only an IPv4 gateway and an interface name" reroute 10.78.1.1 -force
hostile "reroute to an unreachable gateway" "10.79.1.1 is not reachable directly through c1" reroute 10.79.1.1 c1
hostile "reroute to a missing interface" "there is no interface c9" reroute 10.78.1.1 c9

# The tunnel's own down: exactly its bypass routes go, the default route stays.
lab_drive_resume
grep -q '^final: disconnected$' "$work/run1.txt" || { cat "$work/run1.txt"; fail "the disconnect did not finish"; }
[ "$(nsx "$C" ip -4 route show default)" = "default via 10.77.1.1 dev c0 " ] ||
  [ "$(nsx "$C" ip -4 route show default)" = "default via 10.77.1.1 dev c0" ] ||
  fail "the default route changed: $(nsx "$C" ip -4 route show default)"
left=$(nsx "$C" ip -4 route show via 10.77.1.1 | grep -v '^default')
[ -z "$left" ] || fail "bypass routes remain after disconnect: $left"
nothing_of_ours "after the disconnect"
lab_snapshot "$C" resolv routes4 rules4 nft links >"$work/now.txt"
diff -u "$work/clean.txt" "$work/now.txt" >"$work/diff.txt" || fail "the namespace differs after disconnect: $(cat "$work/diff.txt")"

# --- with no tunnel: a DNS list no resolver uses --------------------------------------------------
{
  grep -v '^DNS = ' "$work/good.conf" | sed '/^\[Peer\]/,$d'
  awk 'BEGIN { printf "DNS = 10.99.0.1"; for (i = 0; i < 60000; i++) printf ", 10.%d.%d.9", int(i / 250) % 250, i % 250; print "" }'
  echo
  sed -n '/^\[Peer\]/,$p' "$work/good.conf"
} >/tmp/quenmarrow_conf/quenmarrow_vpn.conf
cp "$work/good_postup.sh" /tmp/vpn_postup.sh
hostile "60,000 name servers" "more than 3 name servers in DNS: the resolver uses only the first 3" \
  up /tmp/quenmarrow_conf/quenmarrow_vpn.conf
nsx "$C" ip link show quenmarrow_vpn >/dev/null 2>&1 && fail "the interface came up"
nothing_of_ours "after the refused up"

# --- a normal connect and disconnect still work --------------------------------------------------
echo "== connect and disconnect again"
lab_drive connect "$work/issued.conf" "$work/bypass.txt" disconnect >"$work/run2.txt" 2>&1
cat "$work/run2.txt"
expected=$'status: connecting\nstatus: connected\nstatus: disconnected\nfinal: disconnected'
[ "$(grep -E '^(status|final)' "$work/run2.txt")" = "$expected" ] || fail "a normal connect and disconnect failed"
nothing_of_ours "after the second disconnect"
lab_snapshot "$C" resolv routes4 rules4 nft links >"$work/now.txt"
diff -u "$work/clean.txt" "$work/now.txt" >"$work/diff.txt" || fail "the namespace differs at the end: $(cat "$work/diff.txt")"

echo "-- pkexec calls"
cat "$work/pkexec.log"

e2e_finish
