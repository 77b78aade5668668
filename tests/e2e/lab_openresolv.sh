#!/bin/bash
# The lab's private system with Debian's openresolv (tests/e2e/lib/lab.sh): the package goes
# into an overlay, never onto this machine, and changes only the client namespace's
# /etc/resolv.conf: by hand (`resolvconf -a/-d`) and through wg-quick's DNS line, whose
# nameserver, the peer's responder, is then reached through the tunnel. Afterwards the file is
# byte-identical and the LAN's resolver answers again. Last, NetworkManager's layout (a link
# to a file in /run that is replaced by a rename) in the same private system.
#
# Usage: lab_openresolv.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init lab_openresolv "${1:-}" --lab unshare nsenter dpkg

host_resolv=$(sha256sum /etc/resolv.conf)
host_had_resolvconf=$(command -v resolvconf)
lab_topology_standard
lab_peer
lab_dns_start lan tunnel
got=$(lab_lookup before.example)
[ "$got" = "$lab_lan_answer" ] || fail "before openresolv: before.example gave '$got', not the LAN resolver's $lab_lan_answer"
lab_dns_asked lan before.example || fail "the LAN resolver was not asked for before.example"

echo "== openresolv in the private system"
lab_with_openresolv
nsx "$C" cat /etc/resolv.conf >"$work/orig"
printf 'nameserver %s\n' "$lab_tunnel_dns" | nsx "$C" resolvconf -a qmlab0 -m 0 -x ||
  fail "resolvconf -a failed"
nsx "$C" cat /etc/resolv.conf >"$work/during"
cat "$work/during"
grep -qx "nameserver $lab_tunnel_dns" "$work/during" && ! grep -q "$lab_lan_gw" "$work/during" ||
  fail "resolvconf -a -x did not make $lab_tunnel_dns the only nameserver"
cmp -s "/etc/netns/$C/resolv.conf" "$work/orig" || fail "the machine's copy of the namespace's file changed"
nsx "$C" resolvconf -d qmlab0 -f || fail "resolvconf -d failed"
nsx "$C" cat /etc/resolv.conf | cmp -s - "$work/orig" || fail "resolvconf -d did not put the file back byte for byte"

echo "== wg-quick's DNS line through openresolv, the tunnel's DNS through the tunnel"
lab_wg_quick up || { cat "$work/wg-quick.log"; fail "wg-quick up with a DNS line failed"; }
lab_dns_clear lan
got=$(lab_lookup through.example)
[ "$got" = "$lab_tunnel_answer" ] || fail "while up: through.example gave '$got', not the tunnel resolver's $lab_tunnel_answer"
lab_dns_asked tunnel through.example || fail "the tunnel's resolver was not asked for through.example"
[ -z "$(lab_dns_log lan)" ] || fail "the LAN resolver was asked while the tunnel's DNS was set: $(lab_dns_log lan)"
lab_peer_handshook || fail "the peer saw no handshake"
lab_wg_quick down || { cat "$work/wg-quick.log"; fail "wg-quick down failed"; }
nsx "$C" cat /etc/resolv.conf | cmp -s - "$work/orig" || fail "after wg-quick down the file is not as before"
got=$(lab_lookup after.example)
[ "$got" = "$lab_lan_answer" ] || fail "after the down: after.example gave '$got', not the LAN resolver's $lab_lan_answer"

echo "== NetworkManager's layout: a link to a file that is replaced by a rename"
lab_with_linked_resolv
link=$(nsx "$C" readlink /etc/resolv.conf)
[ "$link" = ../run/NetworkManager/resolv.conf ] || fail "the client's /etc/resolv.conf links to '$link'"
got=$(lab_lookup linked.example)
[ "$got" = "$lab_lan_answer" ] || fail "through the link: linked.example gave '$got', not $lab_lan_answer"
lab_resolv_replace $'# renewed\nnameserver 10.77.1.1\n'
[ "$(nsx "$C" readlink /etc/resolv.conf)" = "$link" ] && [ "$(lab_resolv)" = $'# renewed\nnameserver 10.77.1.1' ] ||
  fail "the rename did not replace the linked file: $(lab_resolv)"

echo "== this machine is untouched"
[ "$(sha256sum /etc/resolv.conf)" = "$host_resolv" ] || fail "this machine's /etc/resolv.conf changed"
[ "$(command -v resolvconf)" = "$host_had_resolvconf" ] || fail "a resolvconf appeared on this machine"
[ "$(dpkg-query -W -f='${db:Status-Status}' openresolv 2>/dev/null)" = installed ] &&
  [ -z "$host_had_resolvconf" ] && fail "openresolv got installed on this machine"

cat "$work/wg-quick.log"
e2e_finish
