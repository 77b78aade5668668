# The network-namespace lab of the tunnel end-to-end scripts, sourced by lib/harness.sh (which
# gives skip, fail, the work dir and the exit trap). A script goes:
#
#   source "$(dirname "$0")/lib/harness.sh"
#   e2e_init tunnel_e2e "${1:-}" --hooks --lab   # lab_init: root, tools, the lock, the work dir
#   lab_topology_standard [--ipv6]      # or lab_topology_two_uplinks
#   lab_peer; lab_stand_ins; lab_issue_config "$work/issued.conf"
#   lab_drive connect "$work/issued.conf" "$work/bypass.txt" ...
#
# It sets: work (the scratch folder, removed on exit), root (the helper's test root under it),
# driver, helper, awg_quick, peer_if, failed, and the namespaces' names: C R I P (standard) or
# C RA RB IA IB P (two uplinks). The client's /etc/resolv.conf names the LAN's resolver, the
# router's LAN address (lab_lan_gw); lab_dns_start puts a logging responder there and one on
# the peer's tunnel address. All waits are polls against a deadline.
#
# lab_private_system moves the client namespace into a mount namespace whose /etc /usr /var
# /opt /run are overlays over the machine's own and whose /tmp is private: packages installed
# there (lab_with_openresolv, lab_with_resolved) and their daemons never touch this machine.

lab_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab_python=/usr/bin/python3
# Where tools/install-deps.sh keeps the .deb files the private system installs.
lab_debs=${QM_TEST_DEBS:-/var/cache/quenmarrow_vpn-tests}
# The tunnel's files and interface have fixed names: one lab at a time on this machine.
lab_fixed_paths=(/tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh /run/quenmarrow_vpn)
# What each responder answers to every A question: the answer tells who answered.
lab_lan_answer=192.0.2.11
lab_tunnel_answer=192.0.2.22
lab_tunnel_dns=10.99.0.1
# The lines only AmneziaWG reads; wg-quick refuses them.
lab_awg_only='^[[:space:]]*(Jc|Jmin|Jmax|S1|S2|H1|H2|H3|H4)[[:space:]]*='
# The dual-stack LAN (lab_topology_standard --ipv6): its prefix, the router on it, and a host
# on "the internet" that answers with the source address it sees.
lab_lan6_client=2001:db8:77:1::2
lab_lan6_gw=2001:db8:77:1::1
lab_inet6_host=2001:db8:ff::10

# skip, fail, the work dir and the exit trap are the harness's (lib/harness.sh).
[ -n "${e2e_lib:-}" ] || source "$lab_lib/harness.sh"

# lab_init NAME BUILD_DIR [TOOL...]: checks what the lab needs (skip otherwise), takes the lock,
# refuses to run over a tunnel or fixed files already there, makes the work dir and the trap.
lab_init() {
  lab_name=$1 e2e_name=$1
  local build=${2:?usage: $1 BUILD_DIR} p f
  shift 2
  build=$(cd "$build" && pwd) || exit 1
  lab_build=$build
  [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, /run, wireguard-go)"
  [ -c /dev/net/tun ] || skip "no /dev/net/tun"
  [ -x "$lab_python" ] || skip "$lab_python is not installed (tools/install-deps.sh)"
  for p in ip wg wg-quick wireguard-go nft flock getent "$@"; do
    command -v "$p" >/dev/null || skip "$p is not installed (tools/install-deps.sh)"
  done
  driver=$build/tests/e2e/tunnel_driver
  helper=${QM_TUNNEL_HELPER:-$build/helpers/tunnel_helper}
  exec 9>/run/lock/quenmarrow_tunnel_paths.lock
  flock -w 300 9 || skip "another tunnel test holds /run/lock/quenmarrow_tunnel_paths.lock"
  if [ -e /var/run/wireguard/quenmarrow_vpn.sock ] || ip link show quenmarrow_vpn >/dev/null 2>&1; then
    echo "FAIL: a quenmarrow_vpn tunnel is already up on this machine; not touching it"
    exit 1
  fi
  for f in "${lab_fixed_paths[@]}"; do
    [ -e "$f" ] && { echo "FAIL: $f exists: left by a running client or an earlier run; not touching it"; exit 1; }
  done
  failed=0 lab_ns_list=() lab_pids=() lab_sys_pid= lab_sys_ns= lab_made_etc_netns=
  [ -d /etc/netns ] || lab_made_etc_netns=1
  e2e_workdir
  e2e_at_exit lab_cleanup
  root=$work/root
  peer_if=qmpeer$(($$ % 100000))
}

# lab_wait SECONDS COMMAND...: true as soon as COMMAND succeeds, false when the time is up.
lab_wait() { e2e_wait "$@"; }

# lab_cleanup: kills every process of the lab's namespaces and private system, deletes them,
# the work dir, and the tunnel's fixed files (the guard saw none before the lab made them).
# A script's own lab_extra_cleanup, when it defines one, runs first.
lab_cleanup() {
  local p ns
  declare -F lab_extra_cleanup >/dev/null && lab_extra_cleanup
  for p in "${lab_pids[@]}"; do kill "$p" 2>/dev/null; done
  lab_kill_all TERM
  lab_wait 5 lab_none_left || lab_kill_all KILL
  lab_wait 5 lab_none_left || echo "cleanup: processes of the lab outlived SIGKILL"
  for ns in "${lab_ns_list[@]}"; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  [ -n "$lab_made_etc_netns" ] && rmdir /etc/netns 2>/dev/null
  rm -f "/var/run/wireguard/$peer_if.sock" /var/run/wireguard/quenmarrow_vpn.sock
  rm -rf "${lab_fixed_paths[@]}" "$work"
}

# lab_all_pids: every process in the lab's namespaces and in its private system's mount namespace.
lab_all_pids() {
  local ns p mnt
  for ns in "${lab_ns_list[@]}"; do ip netns pids "$ns" 2>/dev/null; done
  [ -n "$lab_sys_pid" ] || return 0
  mnt=$(readlink "/proc/$lab_sys_pid/ns/mnt" 2>/dev/null) || return 0
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$mnt" ] && echo "${p#/proc/}"
  done
}

# lab_kill_all SIGNAL: sends SIGNAL to every process of the lab.
lab_kill_all() { local p; for p in $(lab_all_pids); do kill "-$1" "$p" 2>/dev/null; done; }

# lab_none_left: true when no process of the lab is left.
lab_none_left() { [ -z "$(lab_all_pids)" ]; }

# lab_ns_cmd NS: sets lab_cmd to the command words that run a program in namespace NS
# (inside the private system for the client once there is one), with NS's own resolv.conf.
lab_ns_cmd() {
  if [ -n "$lab_sys_pid" ] && [ "$1" = "$lab_sys_ns" ]; then
    lab_cmd=(nsenter -t "$lab_sys_pid" -m -- ip netns exec "$1")
  else
    lab_cmd=(ip netns exec "$1")
  fi
}

# nsx NS COMMAND...: runs COMMAND in namespace NS (see lab_ns_cmd).
nsx() { lab_ns_cmd "$1"; shift; "${lab_cmd[@]}" "$@"; }

# lab_ns VAR ROLE...: makes a namespace per VAR/ROLE pair (lo up, rp_filter and IPv6 DAD off)
# and stores its name in VAR.
lab_ns() {
  local ns k
  while [ $# -ge 2 ]; do
    ns=qm_${lab_name}_$2_$$
    ip netns add "$ns" || skip "cannot create network namespaces"
    lab_ns_list+=("$ns")
    printf -v "$1" %s "$ns"
    nsx "$ns" ip link set lo up
    for k in all default; do
      nsx "$ns" sysctl -qw "net.ipv4.conf.$k.rp_filter=0"
      nsx "$ns" sysctl -qw "net.ipv6.conf.$k.accept_dad=0" 2>/dev/null
    done
    shift 2
  done
}

# lab_wire NS1 IF1 ADDR1 NS2 IF2 ADDR2: a veth pair between two namespaces, addressed and up.
lab_wire() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || skip "cannot create veth pairs"
  lab_addr "$1" "$2" "$3"
  lab_addr "$4" "$5" "$6"
  nsx "$1" ip link set "$2" up
  nsx "$4" ip link set "$5" up
}

# lab_addr NS DEV ADDRESS...: adds addresses (IPv6 ones without duplicate detection).
lab_addr() {
  local ns=$1 dev=$2 a
  shift 2
  for a; do
    if [[ $a == *:* ]]; then nsx "$ns" ip addr add "$a" dev "$dev" nodad; else nsx "$ns" ip addr add "$a" dev "$dev"; fi
  done
}

# lab_route NS ROUTE...: one `ip route add ROUTE...` in NS (IPv6 when the route names one).
lab_route() { local ns=$1; shift; if [[ $* == *:* ]]; then nsx "$ns" ip -6 route add "$@"; else nsx "$ns" ip route add "$@"; fi; }

# lab_forward NS...: the namespaces forward IPv4 and IPv6.
lab_forward() {
  local ns
  for ns; do
    nsx "$ns" sysctl -qw net.ipv4.ip_forward=1
    nsx "$ns" sysctl -qw net.ipv6.conf.all.forwarding=1 2>/dev/null
  done
}

# lab_client_resolver NS ADDRESS: NS's /etc/resolv.conf names ADDRESS as its only resolver.
lab_client_resolver() {
  mkdir -p "/etc/netns/$1"
  printf 'nameserver %s\n' "$2" >"/etc/netns/$1/resolv.conf"
}

# lab_topology_standard [--ipv6]: client ─c0/r0─ router ─r1/i0─ internet ─i1/p0─ peer. The
# internet answers on 198.51.100.10 (a bypass range) and 203.0.113.10 (through the tunnel);
# --ipv6 adds the dual-stack LAN and lab_inet6_host on the internet.
lab_topology_standard() {
  lab_ns C c R r I i P p
  lab_wire "$C" c0 10.77.1.2/24 "$R" r0 10.77.1.1/24
  lab_wire "$R" r1 10.77.2.1/24 "$I" i0 10.77.2.2/24
  lab_wire "$I" i1 10.77.3.1/24 "$P" p0 10.77.3.2/24
  lab_addr "$I" lo 198.51.100.10/32 203.0.113.10/32
  lab_route "$C" default via 10.77.1.1
  lab_route "$R" default via 10.77.2.2
  lab_route "$I" 10.77.1.0/24 via 10.77.2.1
  lab_route "$I" 10.99.0.0/24 via 10.77.3.2
  lab_route "$P" default via 10.77.3.1
  lab_forward "$R" "$I" "$P"
  if [ "${1:-}" = --ipv6 ]; then
    local ns
    for ns in "$C" "$R" "$I"; do nsx "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=0; done
    lab_addr "$C" c0 "$lab_lan6_client/64"
    lab_addr "$R" r0 "$lab_lan6_gw/64"
    lab_addr "$R" r1 2001:db8:77:2::1/64
    lab_addr "$I" i0 2001:db8:77:2::2/64
    lab_addr "$I" lo "$lab_inet6_host/128"
    lab_route "$C" default via "$lab_lan6_gw"
    lab_route "$R" default via 2001:db8:77:2::2
    lab_route "$I" 2001:db8:77:1::/64 via 2001:db8:77:2::1
  fi
  lab_lan_ns=$R lab_lan_gw=10.77.1.1
  lab_client_resolver "$C" "$lab_lan_gw"
  lab_source_server "$I"
}

# lab_topology_two_uplinks: the client with two uplinks, c0 ─ router A ─ internet A and c1 ─
# router B ─ internet B, both internets reaching the peer (endpoint 10.77.3.2, which answers
# on 203.0.113.10); each internet answers on 198.51.100.10. The default route goes via A.
lab_topology_two_uplinks() {
  lab_ns C c RA ra RB rb IA ia IB ib P p
  lab_wire "$C" c0 10.77.1.2/24 "$RA" ra0 10.77.1.1/24
  lab_wire "$C" c1 10.78.1.2/24 "$RB" rb0 10.78.1.1/24
  lab_wire "$RA" ra1 10.77.2.1/24 "$IA" ia0 10.77.2.2/24
  lab_wire "$RB" rb1 10.78.2.1/24 "$IB" ib0 10.78.2.2/24
  lab_wire "$IA" ia1 10.77.3.1/24 "$P" pa0 10.77.3.2/24
  lab_wire "$IB" ib1 10.78.3.1/24 "$P" pb0 10.78.3.2/24
  lab_addr "$IA" lo 198.51.100.10/32
  lab_addr "$IB" lo 198.51.100.10/32
  lab_addr "$P" lo 203.0.113.10/32
  lab_route "$C" default via 10.77.1.1
  lab_route "$RA" default via 10.77.2.2
  lab_route "$RB" default via 10.78.2.2
  lab_route "$IA" 10.77.1.0/24 via 10.77.2.1
  lab_route "$IB" 10.78.1.0/24 via 10.78.2.1
  lab_route "$IB" 10.77.3.2/32 via 10.78.3.2
  lab_route "$P" 10.77.1.0/24 via 10.77.3.1
  lab_route "$P" 10.78.1.0/24 via 10.78.3.1
  lab_forward "$RA" "$RB" "$IA" "$IB" "$P"
  lab_lan_ns=$RA lab_lan_gw=10.77.1.1
  lab_client_resolver "$C" "$lab_lan_gw"
  local ns
  for ns in "$IA" "$IB" "$P"; do lab_source_server "$ns"; done
}

# lab_serve NS READY_NAME ARGS...: starts lab_servers.py ARGS in NS and waits until it listens.
lab_serve() {
  local ns=$1 ready=$work/$2.ready
  shift 2
  ip netns exec "$ns" "$lab_python" "$lab_lib/lab_servers.py" "$1" "$ready" "${@:2}" >>"$work/servers.log" 2>&1 &
  lab_pids+=($!)
  lab_wait 10 test -e "$ready" || { cat "$work/servers.log"; echo "FAIL: a lab server did not start in $ns"; exit 1; }
}

# lab_source_server NS: on TCP 7777 (IPv4 and IPv6), NS answers with the source address it sees.
lab_source_server() { lab_serve "$1" "source-$1" source 7777; }

# lab_ask NS ADDRESS [SECONDS]: the source address the host at ADDRESS saw, or "no answer".
lab_ask() {
  local got
  got=$(nsx "$1" timeout "${3:-5}" bash -c 'exec 3<>"/dev/tcp/$1/7777" && cat <&3' _ "$2" 2>/dev/null)
  echo "${got:-no answer}"
}

# lab_ping NS ADDRESS: true when ADDRESS (IPv4 or IPv6) answers one ping from NS within 3 s.
lab_ping() { nsx "$1" ping -c 1 -W 3 "$2" >/dev/null 2>&1; }

# lab_dns_start lan|tunnel...: the LAN's resolver on the router's LAN address, the tunnel's on
# the peer's tunnel address (after lab_peer); each answers A with its own address and logs.
lab_dns_start() {
  local who
  for who; do
    case $who in
      lan) lab_serve "$lab_lan_ns" dns-lan dns "$lab_lan_gw" "$lab_lan_answer" "$work/dns-lan.log" ;;
      tunnel) lab_serve "$P" dns-tunnel dns "$lab_tunnel_dns" "$lab_tunnel_answer" "$work/dns-tunnel.log" ;;
      *) echo "lab_dns_start: lan or tunnel, not $who" >&2; return 2 ;;
    esac
  done
}

# lab_dns_log lan|tunnel: the questions that responder got, one "NAME TYPE" a line.
lab_dns_log() { cat "$work/dns-$1.log"; }

# lab_dns_clear lan|tunnel: forgets the questions that responder got so far.
lab_dns_clear() { : >"$work/dns-$1.log"; }

# lab_dns_asked lan|tunnel NAME: true when that responder was asked NAME (any type).
lab_dns_asked() { awk -v n="${2%.}" '$1 == tolower(n) { found = 1 } END { exit !found }' "$work/dns-$1.log"; }

# lab_check_tunnel_dns WHAT: a lookup of the client's is answered by the tunnel's DNS and by it
# alone: the LAN's resolver hears nothing.
lab_check_tunnel_dns() {
  local got
  lab_dns_clear lan
  got=$(lab_lookup "probe-$1.example")
  [ "$got" = "$lab_tunnel_answer" ] || fail "$1: the lookup was answered by '$got', not the tunnel's DNS"
  lab_dns_asked tunnel "probe-$1.example" || fail "$1: the tunnel's DNS never heard the question"
  [ -z "$(lab_dns_log lan)" ] || fail "$1: the LAN's resolver heard: $(lab_dns_log lan)"
}

# lab_resolv [CONTENT]: the client's /etc/resolv.conf; with CONTENT, rewrites it in place
# first, as NetworkManager or a DHCP client would.
lab_resolv() {
  [ $# -eq 0 ] || printf '%s' "$1" | nsx "$C" sh -c 'cat >/etc/resolv.conf'
  nsx "$C" cat /etc/resolv.conf
}

# lab_resolv_replace CONTENT: replaces the file the client's /etc/resolv.conf links to by a
# rename, as NetworkManager does (lab_with_linked_resolv; a bind-mounted file cannot be).
lab_resolv_replace() {
  printf '%s' "$1" | nsx "$C" sh -c 't=$(realpath /etc/resolv.conf) && cat >"$t.lab" && mv "$t.lab" "$t"'
}

# lab_lookup NAME [NS]: the first IPv4 address the system resolver of NS (the client by
# default) gives for NAME, or nothing.
lab_lookup() { nsx "${2:-$C}" getent ahostsv4 "$1" | awk 'NR == 1 { print $1 }'; }

# lab_peer: the tunnel's other end in P (wireguard-go, listening on 51820, 10.99.0.1/24 on it),
# with the client's and the peer's keys in the work dir.
lab_peer() {
  (
    umask 077
    wg genkey >"$work/client.key"
    wg pubkey <"$work/client.key" >"$work/client.pub"
    wg genkey >"$work/peer.key"
    wg pubkey <"$work/peer.key" >"$work/peer.pub"
  )
  nsx "$P" wireguard-go "$peer_if" >"$work/peer-wg.log" 2>&1 || { cat "$work/peer-wg.log"; skip "wireguard-go cannot start"; }
  nsx "$P" wg set "$peer_if" listen-port 51820 private-key "$work/peer.key" \
    peer "$(cat "$work/client.pub")" allowed-ips 10.99.0.2/32
  nsx "$P" ip addr add "$lab_tunnel_dns/24" dev "$peer_if"
  nsx "$P" ip link set "$peer_if" up
}

# lab_peer_handshook: true once the peer has seen a handshake from the client.
lab_peer_handshook() { nsx "$P" wg show "$peer_if" latest-handshakes | awk '{ exit !($2 > 0) }'; }

# lab_issue_config FILE [ALLOWED_IPS]: the configuration the control server would issue, with
# `DNS = 10.99.0.1` and the AmneziaWG keys (AllowedIPs 10.99.0.0/24 unless given).
lab_issue_config() {
  cat >"$1" <<EOF
[Interface]
PrivateKey = $(cat "$work/client.key")
Address = 10.99.0.2/32
DNS = $lab_tunnel_dns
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
AllowedIPs = ${2:-10.99.0.0/24}
Endpoint = 10.77.3.2:51820
PersistentKeepalive = 25

EOF
}

# lab_stand_ins [--recording-resolvconf]: pkexec and the awg-quick shim, the helper installed
# root-owned under $work/opt, `ip` among root's programs and root's /etc/resolv.conf linked to
# /etc/resolv.conf, which is the namespace's own inside it (nothing outside may run the helper). --recording-resolvconf puts a resolvconf first on PATH that only records
# its calls ($work/resolvconf.log); without it the lab has none unless a scenario adds one.
lab_stand_ins() {
  [ -x "$driver" ] || { echo "FAIL: $driver is not built (target tunnel_driver)"; exit 1; }
  [ -x "$helper" ] || { echo "FAIL: $helper is not built (target tunnel_helper)"; exit 1; }
  mkdir -p "$work/bin" "$work/awg" "$work/actions" "$root/run" "$root/etc" "$root/usr/local/bin" "$root/usr/sbin" \
    "$root/usr/bin" "$work/opt/helpers"
  # pkexec: polkit is not running here; the test is the administrator. Like pkexec, it gives
  # the program a clean environment (whose PATH has no /usr/local) that names the calling
  # user. The helper's root-side folders go under the lab's own, where it looks for programs.
  cat >"$work/bin/pkexec" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/pkexec.log"
exec env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" PKEXEC_UID="\$(id -u)" \\
  QUENMARROW_HELPER_ROOT="$root" "\$@"
EOF
  # awg-quick, under /usr/local as a user who built it from source would have it: wg-quick
  # without the AmneziaWG-only keys, on a copy named after the interface. The file slow-up
  # makes "up" take 3 s, as a slow handshake does; the file fail-up makes it fail.
  awg_quick=$root/usr/local/bin/awg-quick
  cat >"$awg_quick" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/awg-quick.log"
verb=\$1 target=\$2
[ "\$verb" = up ] && [ -e "$work/slow-up" ] && sleep 3
[ "\$verb" = up ] && [ -e "$work/fail-up" ] && { echo "lab: no way to the peer" >&2; exit 1; }
if [ -f "\$target" ]; then
  name=\$(basename "\$target" .conf)
  grep -Ev '$lab_awg_only' "\$target" >"$work/awg/\$name.conf"
else
  name=\$target
fi
exec wg-quick "\$verb" "$work/awg/\$name.conf"
EOF
  if [ "${1:-}" = --recording-resolvconf ]; then
    cat >"$work/bin/resolvconf" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/resolvconf.log"
cat >/dev/null
EOF
  fi
  chmod 755 "$work/bin/"* "$awg_quick"
  lab_system_program ip "$(command -v ip)"
  [ -L "$root/etc/resolv.conf" ] || ln -s /etc/resolv.conf "$root/etc/resolv.conf"
  cp "$helper" "$work/opt/helpers/tunnel_helper"
  chmod -R go-w "$root" "$work/opt"
  chmod 755 "$work/opt/helpers/tunnel_helper"
}

# lab_system_program NAME TARGET [DIR]: root's program NAME (in $root/usr/sbin or DIR under
# $root) is a link to TARGET, a path as the private system or the machine sees it.
lab_system_program() {
  local dir=$root${3:-/usr/sbin}
  mkdir -p "$dir"
  ln -sfn "$2" "$dir/$1"
}

# lab_drive ARGS...: the driver in the client namespace with the stand-ins first on PATH.
lab_drive() {
  nsx "$C" env PATH="$work/bin:$PATH" QUENMARROW_HELPER_ROOT="$root" "$driver" --helpers "$work/opt/helpers" \
    --policy-dir "$work/actions/" "$@"
}

# lab_drive_bg OUT ARGS...: the driver in the background, its output to OUT; its `pause` waits
# for lab_drive_resume. Sets lab_driver_pid, the driver's own process id.
lab_drive_bg() {
  local out=$1
  shift
  rm -f "$work/ctl"
  mkfifo "$work/ctl"
  lab_ns_cmd "$C"
  "${lab_cmd[@]}" env PATH="$work/bin:$PATH" QUENMARROW_HELPER_ROOT="$root" "$driver" --helpers "$work/opt/helpers" \
    --policy-dir "$work/actions/" "$@" <"$work/ctl" >"$out" 2>&1 &
  lab_driver_pid=$!
  lab_pids+=("$lab_driver_pid")
  exec 8>"$work/ctl"
}

# lab_drive_resume: lets the paused driver go on (a killed one is fine) and waits for its end.
lab_drive_resume() {
  (echo >&8) 2>/dev/null
  exec 8>&-
  wait "$lab_driver_pid"
}

# lab_driver_said OUT PATTERN [SECONDS]: true once OUT has a line matching PATTERN (60 s by
# default); false when the time is up or the background driver ended without it.
lab_driver_said() {
  lab_wait "${3:-60}" lab_said_or_gone "$1" "$2"
  grep -q -- "$2" "$1"
}

# lab_said_or_gone OUT PATTERN: OUT matches PATTERN, or the background driver is gone.
lab_said_or_gone() { grep -q -- "$2" "$1" || ! kill -0 "$lab_driver_pid" 2>/dev/null; }

# lab_snapshot NS PART...: NS's state for a before/after diff; parts: routes4 rules4 routes6
# rules6 nft links resolv (the bytes of its /etc/resolv.conf).
lab_snapshot() {
  local ns=$1 part
  shift
  for part; do
    echo "--- $part"
    case $part in
      routes4) nsx "$ns" ip -4 route show table all ;;
      rules4) nsx "$ns" ip -4 rule show ;;
      routes6) nsx "$ns" ip -6 route show table all ;;
      rules6) nsx "$ns" ip -6 rule show ;;
      nft) nsx "$ns" nft list ruleset ;;
      links) nsx "$ns" ip -o link show | awk -F': ' '{ print $2 }' ;;
      resolv) nsx "$ns" od -An -c /etc/resolv.conf ;;
    esac
  done
}

# lab_private_system: the client namespace goes on inside a private mount namespace: overlays
# over /etc /usr /var /opt /run (upper layers in $work/sys), a private /tmp holding only the
# work dir and what the lab runs from there (a checkout or build under /tmp, the accessibility
# bus's socket), and the machine's /run/netns. Call after the topology.
lab_private_system() {
  [ -z "$lab_sys_pid" ] || return 0
  local sys=$work/sys
  mkdir -p "$sys/netns"
  cat >"$sys/enter.sh" <<'EOF'
set -e
sys=$1
shift
# The folders the private /tmp keeps, each held open across the mount that hides them.
kept=()
for p in "$@"; do
  exec {fd}<"$p"
  kept+=("$fd:$p")
done
# /run/netns holds mounts of its own, which an overlay of /run would hide.
mount --rbind /run/netns "$sys/netns"
for d in etc usr var opt run; do
  mkdir -p "$sys/$d.upper" "$sys/$d.work"
  mount -t overlay "lab-$d" -o "lowerdir=/$d,upperdir=$sys/$d.upper,workdir=$sys/$d.work" "/$d"
done
mkdir -p /run/netns
mount --move "$sys/netns" /run/netns
# The X server's sockets stay reachable from the private /tmp (a program with a window).
x11=
if [ -d /tmp/.X11-unix ]; then
  mkdir -p /run/lab-x11
  mount --bind /tmp/.X11-unix /run/lab-x11
  x11=1
fi
mount -t tmpfs -o mode=1777 lab-tmp /tmp
if [ -n "$x11" ]; then
  mkdir -p /tmp/.X11-unix
  mount --move /run/lab-x11 /tmp/.X11-unix
fi
for k in "${kept[@]}"; do
  fd=${k%%:*} p=${k#*:}
  mkdir -p "$p"
  mount --no-canonicalize --bind "/proc/self/fd/$fd" "$p"
  exec {fd}<&-
done
: >"$sys/ready"
exec sleep infinity
EOF
  local keep=("$work") p a11y=${AT_SPI_BUS_ADDRESS:-}
  a11y=${a11y#unix:path=}
  a11y=${a11y%%,*}
  for p in "$(cd "$lab_lib/../../.." && pwd)" "$lab_build" "${a11y:+$(dirname "$a11y")}"; do
    [[ "$p" == /tmp/* ]] && keep+=("$p")
  done
  unshare -m --propagation private -- bash "$sys/enter.sh" "$sys" "${keep[@]}" >"$work/sys.log" 2>&1 &
  lab_sys_pid=$!
  lab_wait 10 test -e "$sys/ready" || { cat "$work/sys.log"; skip "cannot make a private system (mount namespace, overlayfs)"; }
  lab_sys_ns=$C
}

# lab_sys COMMAND...: runs COMMAND in the private system, outside any lab network namespace.
lab_sys() { nsenter -t "$lab_sys_pid" -m -- "$@"; }

# lab_install_deb PACKAGE [VERSION]: installs the cached .deb of PACKAGE into the private system.
lab_install_deb() {
  local deb
  deb=$(ls "$lab_debs/$1_${2:-}"*.deb 2>/dev/null | tail -1)
  [ -n "$deb" ] || skip "no $1 .deb in $lab_debs (tools/install-deps.sh fetches it)"
  # The manual pages' index would take most of the time; the overlay never needs it.
  lab_sys rm -f /var/lib/man-db/auto-update
  lab_sys env DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$work/dpkg-$1.log" 2>&1 ||
    { cat "$work/dpkg-$1.log"; echo "FAIL: dpkg -i $deb in the private system"; exit 1; }
}

# lab_with_openresolv: the private system with Debian's openresolv; root's resolvconf is it.
lab_with_openresolv() {
  lab_private_system
  lab_install_deb openresolv
  lab_system_program resolvconf /usr/sbin/resolvconf
}

# lab_with_resolved: the private system with systemd-resolved running in the client namespace
# on a private system bus; the client's /etc/resolv.conf is the link to its stub, its DNS the
# LAN's resolver, root's resolvectl the real one. No fallback servers, LLMNR or mDNS.
lab_with_resolved() {
  lab_private_system
  lab_install_deb systemd-resolved "$(dpkg-query -W -f='${Version}' systemd)"
  lab_sys rm -rf "/etc/netns/$C" /run/dbus/pid /run/dbus/system_bus_socket
  lab_sys mkdir -p /etc/systemd/resolved.conf.d /run/dbus
  printf '[Resolve]\nDNS=%s\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\nDNSSEC=no\n' "$lab_lan_gw" |
    lab_sys tee /etc/systemd/resolved.conf.d/lab.conf >/dev/null
  nsx "$C" dbus-daemon --system --fork >>"$work/resolved.log" 2>&1 || { cat "$work/resolved.log"; echo "FAIL: no system bus"; exit 1; }
  nsx "$C" /lib/systemd/systemd-resolved >>"$work/resolved.log" 2>&1 &
  lab_pids+=($!)
  lab_wait 10 lab_resolved_ready || { cat "$work/resolved.log"; echo "FAIL: systemd-resolved did not start"; exit 1; }
  lab_system_program resolvectl /usr/bin/resolvectl /usr/bin
  mkdir -p "$root/etc"
  ln -sfn /run/systemd/resolve/stub-resolv.conf "$root/etc/resolv.conf"
}

# lab_with_linked_resolv: the private system with the client's /etc/resolv.conf a link to
# /run/NetworkManager/resolv.conf, as NetworkManager lays it out, naming the LAN's resolver.
lab_with_linked_resolv() {
  lab_private_system
  lab_sys rm -rf "/etc/netns/$C"
  lab_sys mkdir -p /run/NetworkManager
  printf 'nameserver %s\n' "$lab_lan_gw" | lab_sys tee /run/NetworkManager/resolv.conf >/dev/null
  lab_sys ln -sfn ../run/NetworkManager/resolv.conf /etc/resolv.conf
}

# lab_resolved_ready: systemd-resolved answers on the bus and its stub file is there.
lab_resolved_ready() { nsx "$C" resolvectl status >/dev/null 2>&1 && nsx "$C" test -s /etc/resolv.conf; }

# lab_wg_quick up|down [--no-dns]: the issued tunnel straight through wg-quick in the client,
# no client or helper (interface qmlab0); --no-dns leaves the DNS line out.
lab_wg_quick() {
  local conf=$work/awg/qmlab0.conf
  if [ "$1" = up ]; then
    mkdir -p "$work/awg"
    lab_issue_config "$work/plain.conf"
    grep -Ev "$lab_awg_only" "$work/plain.conf" |
      { if [ "${2:-}" = --no-dns ]; then grep -v '^DNS ='; else cat; fi; } >"$conf"
    chmod 600 "$conf"
  fi
  nsx "$C" wg-quick "$1" "$conf" >>"$work/wg-quick.log" 2>&1
}
