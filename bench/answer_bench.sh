#!/usr/bin/env bash
# Press → first answer through the tunnel: the real VpnService (tests/e2e/tunnel_driver) and the
# real tunnel helper bring the lab's tunnel up (tests/e2e/lib/lab.sh) and run until its check
# sees the server answer; the floor, in the same lab and run, is the tunnel tool alone (the
# lab's awg-quick, with the same number of routes added by its PostUp) and one ping through it,
# which needs one handshake. At 0 and 10,000 bypass entries; medians of RUNS runs each; the ratio is
# client / floor.
#
# The lab needs root and a build with the test hooks (the helper's folders moved into the
# lab): BUILD_DIR, else build/debug.
#
# Usage: answer_bench.sh BUILD_DIR [RUNS]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/debug}
runs=${2:-5}
source "$here/lib/lab_bench.sh"
lab_bench_build answer_bench "$build"

source "$here/../tests/e2e/lib/lab.sh"
lab_init answer_bench "$build" bc
lab_topology_standard
lab_peer
lab_stand_ins
lab_issue_config "$work/issued.conf"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# The bypass list and the floor's PostUp: N ranges, none of them the lab's own networks.
make_lists() {
  local n=$1 i
  : >"$work/bypass.txt"
  printf '#!/bin/bash\nip -4 -force -batch - <<BATCH\n' >"$work/postup.sh"
  for ((i = 0; i < n; i++)); do
    printf '100.%d.%d.0/24\n' $((64 + i / 256 % 64)) $((i % 256)) >>"$work/bypass.txt"
    printf 'route add 100.%d.%d.0/24 via 10.77.1.1 dev c0\n' $((64 + i / 256 % 64)) $((i % 256)) >>"$work/postup.sh"
  done
  printf 'BATCH\nexit 0\n' >>"$work/postup.sh"
  chmod 755 "$work/postup.sh"
}

client_once() {
  local out
  out=$(lab_drive connect-answered "$work/issued.conf" "$work/bypass.txt" disconnect 2>&1)
  sed -n 's/^answered after \([0-9]*\) ms$/\1/p' <<<"$out"
}

floor_once() {
  local conf=$work/qmfloor.conf start
  sed '/^DNS/d' "$work/issued.conf" >"$conf"
  # With a bypass list the client's tunnel carries all of IPv4 and adds the routes: so does this.
  if [ -s "$work/bypass.txt" ]; then
    sed -i "s|^\[Interface\]|[Interface]\nPostUp = $work/postup.sh|; s|^AllowedIPs = .*|AllowedIPs = 0.0.0.0/0|" "$conf"
  fi
  start=$(now_ms)
  nsx "$C" "$awg_quick" up "$conf" >/dev/null 2>&1 || { echo "floor: awg-quick up failed" >&2; return 1; }
  local tries=0
  until nsx "$C" ping -c 1 -W 1 "$lab_tunnel_dns" >/dev/null 2>&1; do
    ((++tries < 30)) || { echo "floor: no answer through the tunnel" >&2; return 1; }
  done
  echo $(($(now_ms) - start))
  nsx "$C" "$awg_quick" down "$conf" >/dev/null 2>&1
}

printf '%-10s %12s %12s %8s\n' bypass "client ms" "floor ms" ratio
for n in 0 10000; do
  make_lists "$n"
  client=() floor=()
  for ((r = 0; r < runs; r++)); do
    client+=("$(client_once)")
    floor+=("$(floor_once)")
  done
  c=$(printf '%s\n' "${client[@]}" | grep -E '^[0-9]+$' | median)
  f=$(printf '%s\n' "${floor[@]}" | grep -E '^[0-9]+$' | median)
  printf '%-10s %12s %12s %8s\n' "$n" "$c" "$f" "$(echo "scale=2; $c / $f" | bc)"
done
