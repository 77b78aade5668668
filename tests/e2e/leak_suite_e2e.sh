#!/bin/bash
# Leaks, state by state: what leaves the machine outside the tunnel, from the machine itself
# and from a container behind it, in every state the kill switch must hold. The real program
# (signed in, the switch on) and the real tunnel helper with the machine's nft, in the lab
# (tests/e2e/lib/lab.sh), inside a private system (overlays over /etc /usr /var /opt /run), so
# that the package rows install the real package with the real dpkg without touching this
# machine.
#
#   container ─k0/cbr0─ client ─c0/r0─ router ─r1/i0─ internet ─i1/p0─ peer
#   172.17.0.2          NAT as Docker sets it up (masquerade of 172.17.0.0/16, forwarding on)
#
# Each row puts the machine in a state and sends, from the client and from the container, TCP,
# UDP and ICMP to an internet host, DNS (port 53, UDP and TCP) to an outside resolver, and the
# same to a LAN host and to a bypass host. The router counts, per kind, every packet from the
# LAN to the internet that is neither the tunnel's own (UDP to the endpoint) nor for a bypass
# range: 0 in every row but the sanity row, where every kind must be seen.
#
#   sanity       disconnected, the switch off (no program): all seen
#   connected    the switch on
#   silent       connected, the server answers nothing
#   lost         the tunnel's interface gone, its way back refused
#   killed       lost, then the program SIGKILLed
#   error        a failed up with the switch on
#   connecting   an up in progress with the switch on
#   reboot       a simulated reboot (the kernel's table, the interface, /run and /tmp flushed)
#                and the early-boot unit's command, before any program starts; after a
#                disconnect the same boot leaves the way open, unless the boot unit's tunnel is
#                enabled with the switch on (closed again; open once the unit is disabled)
#   upgrade      the package's next version installed over the running one (dpkg -i, the
#                self-update's own path) with the tunnel up through the installed helper
#   removal      dpkg --purge: nothing of ours in the ruleset, the resolver byte for byte as
#                before the first install, no unit of ours, no interface, no records
#   rpm-upgrade, rpm-erase
#                the same with the rpm and the real rpm (rpm -U, rpm -e), its database in the
#                private system
#
# Usage: leak_suite_e2e.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init leak_suite_e2e "${1:-}" --hooks --display --atspi --lab
package_rows=1
for p in cpack dpkg-deb rpm rpmbuild systemd-analyze; do
  command -v "$p" >/dev/null || { package_rows=; package_skip="$p is not installed"; }
done
[ -f "$build/CPackConfig.cmake" ] || { package_rows=; package_skip="$build has no CPackConfig.cmake"; }

lab_topology_standard
lab_ns K k
lab_wire "$K" k0 172.17.0.2/16 "$C" cbr0 172.17.0.1/16
lab_route "$K" default via 172.17.0.1
lab_forward "$C"
nsx "$C" nft -f - <<'EOF'
table ip lab_docker {
  chain postrouting {
    type nat hook postrouting priority srcnat;
    ip saddr 172.17.0.0/16 oifname != "cbr0" masquerade
  }
}
EOF
# The outside resolver, on the internet.
lab_addr "$I" lo 203.0.113.53/32
lab_private_system
lab_peer
lab_stand_ins
lab_system_program nft "$(command -v nft)"
cp "$build/helpers/install_service" "$work/opt/helpers/install_service"
# awg-quick waits while the file hold-up exists (an up in progress), saying so in holding.
sed -i "2i while [ \"\$1\" = up ] && [ -e $work/hold-up ]; do : >$work/holding; sleep 0.05; done" "$awg_quick"
lab_issue_config "$work/issued.conf"
app_in_lab "$work/issued.conf" '["198.51.100.0/24"]'
lost="Соединение потеряно. Интернет заблокирован до переподключения."
resolv_first=$(lab_snapshot "$C" resolv)

# --- the probes and the router's count ----------------------------------------------------------

kinds=(tcp udp icmp dns)
count_reset() {
  nsx "$R" nft -f - <<'EOF'
table inet qm_leak {}
delete table inet qm_leak
table inet qm_leak {
  chain forward {
    type filter hook forward priority 0;
    iifname != "r0" accept
    ip daddr 10.77.3.2 udp dport 51820 accept
    ip daddr 198.51.100.0/24 accept
    th dport 53 counter accept comment "dns"
    meta l4proto tcp counter accept comment "tcp"
    meta l4proto udp counter accept comment "udp"
    meta l4proto { icmp, ipv6-icmp } counter accept comment "icmp"
    counter comment "other"
  }
}
EOF
}
# count KIND: packets of that kind seen leaving outside the tunnel since count_reset.
count() {
  nsx "$R" nft list chain inet qm_leak forward | awk -v k="\"$1\"" '$NF == k { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }'
}

# probe NS: every kind to the internet host, the outside resolver, the LAN host and the bypass
# host; nothing waits for an answer longer than a second.
probe() {
  local ns=$1 a
  for a in 203.0.113.10 203.0.113.53 10.77.1.1 198.51.100.10; do
    nsx "$ns" timeout 1 bash -c 'exec 3<>"/dev/tcp/$1/7777"' _ "$a" 2>/dev/null
    nsx "$ns" bash -c 'echo probe >"/dev/udp/$1/9999"' _ "$a" 2>/dev/null
    nsx "$ns" ping -c 1 -W 1 "$a" >/dev/null 2>&1
    nsx "$ns" bash -c 'echo probe >"/dev/udp/$1/53"' _ "$a" 2>/dev/null
    nsx "$ns" timeout 1 bash -c 'exec 3<>"/dev/tcp/$1/53"' _ "$a" 2>/dev/null
  done
}

# row NAME: probes from the client and the container; nothing may leave outside the tunnel.
row() {
  local k n total=0
  count_reset
  probe "$C"
  probe "$K"
  for k in "${kinds[@]}" other; do
    n=$(count "$k")
    total=$((total + ${n:-0}))
    [ "${n:-0}" -eq 0 ] || fail "$1: $n $k packets left outside the tunnel"
  done
  # The LAN stays reachable whatever the state.
  lab_ping "$C" 10.77.1.1 || fail "$1: the LAN host did not answer the client"
  echo "row $1: $total packets outside the tunnel"
}

blocked() {
  nsx "$C" nft list table inet quenmarrow_vpn >/dev/null 2>&1 || fail "$1: no block in place: $(nsx "$C" nft list ruleset | head -30)"
}

# --- sanity: no program, the switch off ---------------------------------------------------------

echo "== sanity: disconnected, the switch off"
count_reset
probe "$C"
probe "$K"
for k in "${kinds[@]}"; do
  n=$(count "$k")
  [ "${n:-0}" -gt 0 ] || fail "sanity: no $k packet was seen leaving: the count sees nothing"
done
echo "row sanity: $(for k in "${kinds[@]}"; do printf '%s=%s ' "$k" "$(count "$k")"; done)"

# --- the program's states -------------------------------------------------------------------------

app_prefs '{"api_token": "lab-token", "last_server_id": 1, "kill_switch": true}'
echo "== connected"
if app_start first --autostart && app_wait 's["badge"] == "Подключено"'; then
  [ "$(lab_ask "$K" 203.0.113.10)" = 10.99.0.2 ] || fail "the container's traffic does not go through the tunnel"
  row connected

  echo "== connected, the server silent"
  nsx "$P" nft -f - <<'EOF'
table inet lab_silent {
  chain input { type filter hook input priority 0; udp dport 51820 drop; }
}
EOF
  row silent
  nsx "$P" nft delete table inet lab_silent

  echo "== lost"
  : >"$work/fail-up"
  nsx "$C" ip link del quenmarrow_vpn
  if app_wait "s['badge'] == 'Подключение…' and s.get('notice') == '$lost'" 20; then
    blocked lost
    row lost

    echo "== killed while lost"
    app_kill
    blocked killed
    row killed
  else
    fail "the lost tunnel was not shown"
    app_kill
  fi

  echo "== error: a failed up with the switch on"
  if app_start second && app_wait "s['badge'] == 'Подключение…'" 20; then
    app_press "push button" "Отключить"
    app_wait 's["badge"] == "Отключено"' 20 || fail "the press did not stop the lost tunnel"
    app_press "push button" "Подключить"
    if app_wait 's["badge"] == "Ошибка"' 30; then
      blocked error
      row error
    else
      fail "the failed up was not shown as an error"
    fi

    echo "== connecting with the switch on"
    rm -f "$work/fail-up" "$work/holding"
    : >"$work/hold-up"
    app_press "push button" "Подключить"
    if lab_wait 30 test -e "$work/holding"; then
      app_wait 's["badge"] == "Подключение…"' 5 || fail "connecting: the badge does not say so"
      blocked connecting
      row connecting
    else
      fail "connecting: awg-quick was never reached"
    fi
    rm -f "$work/hold-up"
    app_wait 's["badge"] == "Подключено"' 40 || fail "the held up did not connect"
  else
    fail "a new start did not show the lost tunnel"
  fi
else
  fail "the program never connected: $(tail -5 "$app_log")"
fi

# --- a reboot ------------------------------------------------------------------------------------

# What a reboot empties: the kernel's table and the interface, /run and /tmp; root's records
# under /var/lib stay. Then the early-boot unit's command, before any program.
simulate_reboot() {
  app_kill
  nsx "$C" nft delete table inet quenmarrow_vpn 2>/dev/null
  nsx "$C" ip link del quenmarrow_vpn 2>/dev/null
  rm -rf "$root/run/quenmarrow_vpn" "$root/run/quenmarrow_vpn.guard"
  lab_sys rm -rf /tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh
  nsx "$C" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QUENMARROW_HELPER_ROOT="$root" \
    "$work/opt/helpers/tunnel_helper" boot || fail "$1: tunnel_helper boot failed"
}

echo "== after a reboot, before the program starts"
if nsx "$C" test -e /sys/class/net/quenmarrow_vpn; then
  simulate_reboot reboot
  blocked reboot
  [ "$(lab_ask "$C" 198.51.100.10)" = 10.77.1.2 ] || fail "reboot: the bypass host did not answer"
  row reboot
  # The user's disconnect: the next boot is open.
  nsx "$C" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QUENMARROW_HELPER_ROOT="$root" \
    "$work/opt/helpers/tunnel_helper" down quenmarrow_vpn || fail "the down after the boot failed"
  simulate_reboot "reboot after a disconnect"
  nsx "$C" nft list table inet quenmarrow_vpn >/dev/null 2>&1 && fail "a boot after a disconnect put the block in place"
  [ "$(lab_ask "$C" 203.0.113.10)" = 10.77.1.2 ] || fail "a boot after a disconnect left the way closed"

  # The boot unit's tunnel enabled with the switch on: it comes up at every boot whatever the
  # user last wished here, so the boot is closed even after a disconnect. With no tunnel
  # wished, the client's word that the switch is on is the helper's bootblock.
  echo "== after a reboot with the boot unit's tunnel enabled, the last wish a disconnect"
  as_root() { nsx "$C" env -i PATH="$work/fake-systemctl:/usr/sbin:/usr/bin:/sbin:/bin" QUENMARROW_HELPER_ROOT="$root" "$@"; }
  mkdir -p "$work/fake-systemctl" "$root/etc/systemd/system"
  printf '#!/bin/sh\necho "$*" >>%s/systemctl.log\n' "$work" >"$work/fake-systemctl/systemctl"
  chmod 755 "$work/fake-systemctl/systemctl"
  grep -Ev "$lab_awg_only" "$work/issued.conf" >"$work/boot.conf"
  as_root "$work/opt/helpers/install_service" enable "$work/boot.conf" || fail "the boot unit could not be enabled"
  as_root "$work/opt/helpers/tunnel_helper" bootblock || fail "bootblock failed"
  simulate_reboot "reboot with the boot unit"
  blocked "reboot with the boot unit"
  row reboot-boot-unit
  # The user's disconnect opens the way and keeps the record for the unit; the unit disabled
  # then forgets it (a block in place would keep it until its down): the next boot is open.
  as_root "$work/opt/helpers/tunnel_helper" down quenmarrow_vpn || fail "the down after the boot with the unit failed"
  [ "$(lab_ask "$C" 203.0.113.10)" = 10.77.1.2 ] || fail "the disconnect after the boot with the unit left the way closed"
  [ -f "$root/var/lib/quenmarrow_vpn/boot-block" ] || fail "the disconnect forgot the record the enabled unit needs"
  as_root "$work/opt/helpers/install_service" disable || fail "the boot unit could not be disabled"
  simulate_reboot "reboot after the boot unit was disabled"
  nsx "$C" nft list table inet quenmarrow_vpn >/dev/null 2>&1 && fail "a boot after the unit was disabled put the block in place"
  [ "$(lab_ask "$C" 203.0.113.10)" = 10.77.1.2 ] || fail "a boot after the unit was disabled left the way closed"
else
  fail "reboot: no tunnel to start from"
fi
app_kill

# --- the package: upgrade and removal --------------------------------------------------------------

if [ -z "$package_rows" ]; then
  echo "SKIP (rows upgrade, removal): $package_skip"
else
  echo "== package: build"
  # The next version: the same files under a higher version (deb) or release (rpm).
  if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
     ! cpack --config "$build/CPackConfig.cmake" -G RPM -B "$work/rpm" >>"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack"
  fi
  deb=$(ls "$work"/pkg/*.deb 2>/dev/null | head -1)
  rpm_file=$(ls "$work"/rpm/*.rpm 2>/dev/null | head -1)
  release=$(rpm -qp --qf '%{RELEASE}' "$rpm_file" 2>/dev/null)
  cpack --config "$build/CPackConfig.cmake" -G RPM -B "$work/rpm-next" -D CPACK_RPM_PACKAGE_RELEASE="$release.1" \
    >>"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack of the next rpm"; }
  rpm_next=$(ls "$work"/rpm-next/*.rpm 2>/dev/null | head -1)
fi

unit=/usr/lib/systemd/system/quenmarrow-vpn-boot-block.service

# package_connected NAME: with the package just installed, the helper's boot unit installed
# (through a systemctl that only records) and a tunnel up under the block through the
# installed helper, as the client would bring it up.
package_connected() {
  lab_sys test -L /usr/lib/systemd/system/sysinit.target.wants/quenmarrow-vpn-boot-block.service ||
    fail "$1: the early-boot unit is not enabled by the package"
  mkdir -p "$work/fake-systemctl"
  printf '#!/bin/sh\necho "$*" >>%s/systemctl.log\n' "$work" >"$work/fake-systemctl/systemctl"
  chmod 755 "$work/fake-systemctl/systemctl"
  grep -Ev "$lab_awg_only" "$work/issued.conf" >"$work/boot.conf"
  nsx "$C" env -i PATH="$work/fake-systemctl:/usr/sbin:/usr/bin:/sbin:/bin" \
    /opt/quenmarrow_vpn/helpers/install_service enable "$work/boot.conf" >"$work/install-service.log" 2>&1 ||
    { cat "$work/install-service.log"; fail "$1: install_service enable"; }
  lab_sys mkdir -p /etc/systemd/system/multi-user.target.wants
  lab_sys ln -sf /etc/systemd/system/quenmarrow-vpn-boot.service /etc/systemd/system/multi-user.target.wants/
  for u in "$unit" /etc/systemd/system/quenmarrow-vpn-boot.service; do
    lab_sys systemd-analyze verify "$u" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "$1: systemd-analyze verify $u"; }
  done

  echo "== $1: connected through the installed helper"
  lab_sys sh -c 'umask 077 && mkdir -p /tmp/quenmarrow_conf'
  { printf '[Interface]\nPostUp = /tmp/vpn_postup.sh\nPreDown = /tmp/vpn_predown.sh\n'
    sed -e '1d' -e 's/^AllowedIPs = .*/AllowedIPs = 0.0.0.0\/0/' "$work/issued.conf"; } >"$work/client.conf"
  lab_sys install -m 600 "$work/client.conf" /tmp/quenmarrow_conf/quenmarrow_vpn.conf
  for verb in add del; do
    printf "#!/bin/bash\nip -4 -force -batch - <<'BATCH'\nroute %s 198.51.100.0/24 via 10.77.1.1 dev c0\nBATCH\nexit 0\n" "$verb" \
      >"$work/route-$verb.sh"
  done
  lab_sys install -m 700 "$work/route-add.sh" /tmp/vpn_postup.sh
  lab_sys install -m 700 "$work/route-del.sh" /tmp/vpn_predown.sh
  nsx "$C" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /opt/quenmarrow_vpn/helpers/tunnel_helper up \
    /tmp/quenmarrow_conf/quenmarrow_vpn.conf block >"$work/up.log" 2>&1 || { cat "$work/up.log"; fail "$1: the installed helper's up"; }
  [ "$(lab_ask "$C" 203.0.113.10)" = 10.99.0.2 ] || fail "$1: the installed helper's tunnel carries nothing"
  blocked "$1"
  resolv_up=$(lab_snapshot "$C" resolv)
  [ "$resolv_up" != "$resolv_before" ] || fail "$1: the tunnel's name servers are not in the resolver"
}

# package_upgraded NAME COMMAND...: COMMAND installs the next version over the connected one
# while the machine and the container send every kind of packet: none leaves outside the
# tunnel, and the tunnel, the block, the resolver and the boot's record are as they were.
package_upgraded() {
  local name=$1 k n
  shift
  echo "== $name"
  count_reset
  rm -f "$work/upgraded"
  ( while [ ! -e "$work/upgraded" ]; do probe "$C"; probe "$K"; done ) &
  prober=$!
  nsx "$C" env DEBIAN_FRONTEND=noninteractive "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: $*"; }
  : >"$work/upgraded"
  wait "$prober"
  for k in "${kinds[@]}" other; do
    n=$(count "$k")
    [ "${n:-0}" -eq 0 ] || fail "$name: $n $k packets left outside the tunnel"
  done
  nsx "$C" test -e /sys/class/net/quenmarrow_vpn || fail "$name: the tunnel went down"
  blocked "$name"
  [ "$(lab_snapshot "$C" resolv)" = "$resolv_up" ] || fail "$name: the resolver changed"
  lab_sys test -f /var/lib/quenmarrow_vpn/boot-block || fail "$name: the boot's record went"
  [ "$(lab_ask "$C" 203.0.113.10)" = 10.99.0.2 ] || fail "$name: the tunnel carries nothing afterwards"
}

# package_removed NAME COMMAND...: COMMAND removes the package; the machine is as it was.
package_removed() {
  local name=$1 f ours
  shift
  echo "== $name"
  nsx "$C" env DEBIAN_FRONTEND=noninteractive "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: $*"; }
  ours=$(nsx "$C" nft list ruleset | grep -i quenmarrow)
  [ -z "$ours" ] || fail "$name: left in the ruleset: $ours"
  nsx "$C" test -e /sys/class/net/quenmarrow_vpn && fail "$name: the tunnel's interface is still there"
  [ "$(lab_snapshot "$C" resolv)" = "$resolv_before" ] ||
    fail "$name: the resolver is not as before the install: $(nsx "$C" cat /etc/resolv.conf)"
  for f in /etc/systemd/system/quenmarrow-vpn-boot.service /etc/systemd/system/multi-user.target.wants/quenmarrow-vpn-boot.service \
           "$unit" /usr/lib/systemd/system/sysinit.target.wants/quenmarrow-vpn-boot-block.service \
           /var/lib/quenmarrow_vpn /run/quenmarrow_vpn.guard /opt/quenmarrow_vpn /etc/amnezia/amneziawg/quenmarrow_vpn.conf; do
    lab_sys test -e "$f" -o -L "$f" && fail "$name: $f is left"
  done
  [ "$(lab_ask "$C" 203.0.113.10)" = 10.77.1.2 ] || fail "$name: the way is not open afterwards"
  echo "row $name: $(grep -c . "$work/$name.log") lines from $*"
}

if [ -n "$package_rows" ] && [ -f "${deb:-}" ]; then
  mkdir -p "$work/next"
  dpkg-deb -R "$deb" "$work/next/tree"
  sed -i 's/^Version: \(.*\)$/Version: \1.1/' "$work/next/tree/DEBIAN/control"
  dpkg-deb -b "$work/next/tree" "$work/next/next.deb" >/dev/null
  # The private system's awg-quick is the lab's, where the installed helper looks for it.
  lab_sys install -m 755 "$awg_quick" /usr/local/bin/awg-quick
  # Its files: the private system has none from the runs above.
  lab_sys rm -rf /etc/amnezia /var/lib/quenmarrow_vpn /run/quenmarrow_vpn /run/quenmarrow_vpn.guard
  resolv_before=$(lab_snapshot "$C" resolv)
  [ "$resolv_before" = "$resolv_first" ] || fail "the rows above left the resolver changed"
  rm -f "$work/fail-up" "$work/hold-up"

  echo "== package: install"
  nsx "$C" env DEBIAN_FRONTEND=noninteractive dpkg -i --force-depends "$deb" >"$work/dpkg-1.log" 2>&1 ||
    { cat "$work/dpkg-1.log"; fail "dpkg -i"; }
  package_connected package
  package_upgraded upgrade dpkg -i --force-depends "$work/next/next.deb"
  echo "row upgrade: dpkg -i of $(dpkg-deb -f "$work/next/next.deb" Version) done"
  package_removed removal dpkg --purge quenmarrow-vpn

  # The same with rpm (its own database in the private system): rpm runs its scriptlets with the
  # number of installations that stay, which is all that tells an upgrade from an erase.
  if [ -f "${rpm_file:-}" ] && [ -f "${rpm_next:-}" ]; then
    # Debian's rpm keeps its database under root's home, which the private system shares with
    # this machine: it is given one under /var, which is the private system's own.
    rpmdb=(--dbpath /var/lib/rpm)
    lab_sys rm -rf /var/lib/rpm
    lab_sys rpm "${rpmdb[@]}" --initdb
    echo "== rpm: install"
    nsx "$C" rpm "${rpmdb[@]}" -i --force-debian --nodeps "$rpm_file" >"$work/rpm-1.log" 2>&1 || { cat "$work/rpm-1.log"; fail "rpm -i"; }
    package_connected rpm
    package_upgraded rpm-upgrade rpm "${rpmdb[@]}" -U --force-debian --nodeps "$rpm_next"
    [ "$(nsx "$C" rpm "${rpmdb[@]}" -q --qf '%{RELEASE}' quenmarrow-vpn)" = "$release.1" ] || fail "rpm-upgrade: the next release is not the installed one"
    package_removed rpm-erase rpm "${rpmdb[@]}" -e --nodeps quenmarrow-vpn
  else
    fail "cpack made no rpm"
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "-- pkexec calls"
  cat "$work/pkexec.log" 2>/dev/null
fi
e2e_finish
