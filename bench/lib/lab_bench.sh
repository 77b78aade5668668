# Sourced by the benchmarks that run in the network-namespace lab (answer_bench.sh,
# block_bench.sh). They need a build with test hooks (the lab moves the helper's paths) and
# root; without either they say so and measure nothing, so `make bench` goes on.

# lab_bench_build NAME BUILD_DIR: sets `build` to BUILD_DIR, or to build/debug when BUILD_DIR
# has no test hooks (a release build), as an absolute path; else ends the script.
lab_bench_build() {
  local name=$1 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$2
  if ! grep -q '^QM_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    build=$here/../build/debug
    grep -q '^QM_TEST_HOOKS:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null ||
      { echo "$name: needs a build with test hooks (cmake --preset debug && cmake --build build/debug); not measured"; exit 0; }
  fi
  [ "$(id -u)" -eq 0 ] || { echo "$name: needs root (network namespaces); not measured"; exit 0; }
  build=$(cd "$build" && pwd)
}

# lab_bench_enter NAME ARGS...: once, outside: takes the tunnel paths' lock, refuses to touch a
# client's tunnel files, and runs the script again with ARGS in a network namespace of its own.
lab_bench_enter() {
  local name=$1 f
  shift
  [ "${QM_LAB_BENCH_INSIDE:-}" = 1 ] && return
  exec 9>/run/lock/quenmarrow_tunnel_paths.lock
  flock -w 300 9 || { echo "$name: another tunnel test holds the tunnel paths' lock"; exit 1; }
  for f in /tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh; do
    if [ -e "$f" ]; then echo "$name: $f exists (a client's tunnel?); not touching it"; exit 1; fi
  done
  QM_LAB_BENCH_INSIDE=1 exec unshare -n bash "$0" "$@"
}

# lab_bench_root NAME: inside, sets `ip`, `nft`, `work` (removed on exit with the client's
# files) and `root`, the helper's root: a resolver file, an awg-quick stand-in that only makes
# and removes the interface, and the machine's ip (the helper adds the bypass routes itself).
# Root's nft is the caller's to put in place.
lab_bench_root() {
  ip=$(command -v ip)
  nft=$(command -v nft)
  work=$(mktemp -d "/tmp/qmbench-$1.XXXXXX")
  trap 'rm -rf "$work" /tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh' EXIT
  root=$work/root
  mkdir -p "$root/run" "$root/etc" "$root/usr/local/bin" "$root/usr/sbin"
  printf 'nameserver 192.0.2.53\n' >"$root/etc/resolv.conf"
  printf '#!/bin/bash\ncase "$1" in up) %s tuntap add dev quenmarrow_vpn mode tun ;; down) %s link del quenmarrow_vpn ;; esac\n' \
    "$ip" "$ip" >"$root/usr/local/bin/awg-quick"
  chmod 755 "$root/usr/local/bin/awg-quick"
  ln -s "$ip" "$root/usr/sbin/ip"
}

# lab_bench_client_files RANGES FIRST_OCTET DEVICE [INTERFACE_LINE]: the client's files, a
# configuration (with INTERFACE_LINE added to its interface) and route scripts in the client's
# layout with RANGES /24 bypass ranges from FIRST_OCTET.0.0.0 on, through 10.70.0.1 on DEVICE.
lab_bench_client_files() {
  local ranges=$1 first=$2 device=$3 extra=${4:-}
  mkdir -m 700 /tmp/quenmarrow_conf
  printf '[Interface]\nPostUp = /tmp/vpn_postup.sh\nPreDown = /tmp/vpn_predown.sh\nPrivateKey = YQ==\nAddress = 10.99.0.2/32\n%s\n[Peer]\nPublicKey = Yg==\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.10:51820\n' \
    "${extra:+$extra
}" >/tmp/quenmarrow_conf/quenmarrow_vpn.conf
  chmod 600 /tmp/quenmarrow_conf/quenmarrow_vpn.conf
  local verb
  for verb in add del; do
    awk -v n="$ranges" -v verb="$verb" -v first="$first" -v dev="$device" 'BEGIN {
      print "#!/bin/bash"; print "ip -4 -force -batch - <<\047BATCH\047"
      for (i = 0; i < n; i++) printf "route %s %d.%d.%d.0/24 via 10.70.0.1 dev %s\n", verb, first + int(i / 65536), int(i / 256) % 256, i % 256, dev
      print "BATCH"; print "exit 0" }' >"/tmp/vpn_$([ "$verb" = add ] && echo postup || echo predown).sh"
  done
  chmod 700 /tmp/vpn_postup.sh /tmp/vpn_predown.sh
}
