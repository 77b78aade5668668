#!/bin/bash
# The lab's private system with the real systemd-resolved (tests/e2e/lib/lab.sh), on a private
# system bus in the client namespace, and the dual-stack LAN. The client's /etc/resolv.conf is
# the link to resolved's stub; `resolvectl dns/domain '~.'` on a tunnel moves every lookup to
# the peer's responder through the tunnel, `resolvectl revert` back to the LAN's. The IPv6
# host sees the client's LAN address, the router answers on the LAN. Nothing reaches this
# machine's own files.
#
# Usage: lab_resolved.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init lab_resolved "${1:-}" --lab unshare nsenter dpkg dbus-daemon ping

host_resolv=$(sha256sum /etc/resolv.conf)
host_had_resolvectl=$(command -v resolvectl)
lab_topology_standard --ipv6
lab_peer
lab_dns_start lan tunnel

echo "== the dual-stack LAN"
got=$(lab_ask "$C" "$lab_inet6_host")
[ "$got" = "$lab_lan6_client" ] || fail "the IPv6 host saw '$got', not the client's $lab_lan6_client"
got=$(lab_ask "$C" 203.0.113.10)
[ "$got" = 10.77.1.2 ] || fail "the IPv4 host saw '$got', not the client's 10.77.1.2"
lab_ping "$C" "$lab_lan6_gw" || fail "the LAN's IPv6 neighbour does not answer"

echo "== systemd-resolved in the private system"
lab_with_resolved
link=$(nsx "$C" readlink /etc/resolv.conf)
[ "$link" = ../run/systemd/resolve/stub-resolv.conf ] || fail "the client's /etc/resolv.conf links to '$link'"
nsx "$C" grep -qx 'nameserver 127.0.0.53' /etc/resolv.conf || fail "the stub file does not name 127.0.0.53"
got=$(lab_lookup before.example)
[ "$got" = "$lab_lan_answer" ] || fail "through the stub: before.example gave '$got', not the LAN resolver's $lab_lan_answer"
lab_dns_asked lan before.example || fail "the LAN resolver was not asked for before.example"

echo "== resolvectl on a tunnel's link"
lab_wg_quick up --no-dns || { cat "$work/wg-quick.log"; fail "wg-quick up failed"; }
nsx "$C" resolvectl dns qmlab0 "$lab_tunnel_dns" || fail "resolvectl dns failed"
nsx "$C" resolvectl domain qmlab0 '~.' || fail "resolvectl domain failed"
nsx "$C" resolvectl status qmlab0
lab_dns_clear lan
got=$(lab_lookup through.example)
[ "$got" = "$lab_tunnel_answer" ] || fail "while up: through.example gave '$got', not the tunnel resolver's $lab_tunnel_answer"
lab_dns_asked tunnel through.example || fail "the tunnel's resolver was not asked for through.example"
[ -z "$(lab_dns_log lan)" ] || fail "the LAN resolver was asked while ~. was on the tunnel: $(lab_dns_log lan)"
nsx "$C" resolvectl revert qmlab0 || fail "resolvectl revert failed"
got=$(lab_lookup after.example)
[ "$got" = "$lab_lan_answer" ] || fail "after revert: after.example gave '$got', not the LAN resolver's $lab_lan_answer"
lab_wg_quick down || fail "wg-quick down failed"

echo "== this machine is untouched"
[ "$(sha256sum /etc/resolv.conf)" = "$host_resolv" ] || fail "this machine's /etc/resolv.conf changed"
[ "$(command -v resolvectl)" = "$host_had_resolvectl" ] || fail "a resolvectl appeared on this machine"

[ "$failed" -eq 0 ] || cat "$work/resolved.log"
e2e_finish
