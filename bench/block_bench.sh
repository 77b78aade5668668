#!/usr/bin/env bash
# The kill switch's block with 100,000 bypass ranges: the root helper's `block` (root's copies
# read and checked, the table built with the ranges as one interval set, the boot's record
# kept, one `nft -f`) against the same `nft -f` of the same table run directly, in a private
# network namespace; medians of RUNS runs each, the ratio is helper / nft alone. The same for
# the early-boot unit's `boot` (the block from the record onto an empty machine) against
# `nft -f` onto an empty machine. Then the cost of the forward hook to traffic through the
# tunnel: a container behind the machine floods pings through a tunnel stand-in (a veth pair
# named like the tunnel), with the block in place (its forward chain on the pings' way, which a
# counting copy checks first) against the same machine without our table; the ratio is
# with / without.
#
# Needs root and a build with the test hooks (the helper's folders moved into a scratch
# folder): BUILD_DIR, else build/debug.
#
# Usage: block_bench.sh BUILD_DIR [RANGES] [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/debug}
ranges=${2:-100000}
runs=${3:-5}
source "$here/lib/lab_bench.sh"
lab_bench_build block_bench "$build"
lab_bench_enter block_bench "$build" "$ranges" "$runs"
lab_bench_root block
# root's nft: the machine's, keeping what it was fed when asked to.
printf '#!/bin/bash\nif [ -n "${QM_BENCH_KEEP:-}" ]; then tee "$QM_BENCH_KEEP" | %s "$@"; exit; fi\nexec %s "$@"\n' \
  "$nft" "$nft" >"$root/usr/sbin/nft"
chmod 755 "$root/usr/sbin/nft"
chmod -R go-w "$root"
"$ip" link set lo up
"$ip" link add qmb0 type veth peer name qmb1
"$ip" addr add 10.70.0.2/24 dev qmb0
"$ip" link set qmb0 up
"$ip" route add default via 10.70.0.1

lab_bench_client_files "$ranges" 1 qmb0
export QUENMARROW_HELPER_ROOT=$root PKEXEC_UID=0
helper=$build/helpers/tunnel_helper
"$helper" up /tmp/quenmarrow_conf/quenmarrow_vpn.conf >/dev/null
QM_BENCH_KEEP=$work/table.nft "$helper" block
# From now on root's nft is the machine's itself: the wrapper's own shell start would be
# charged to the helper.
ln -sfn "$nft" "$root/usr/sbin/nft"

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
ms() {
  local s
  s=$(date +%s%N)
  "$@" >/dev/null
  echo $((($(date +%s%N) - s) / 1000000))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
h=()
n=()
for ((r = 0; r < runs; r++)); do
  h+=("$(ms "$helper" block)")
  n+=("$(ms "$nft" -f "$work/table.nft")")
done
hm=$(printf '%s\n' "${h[@]}" | median)
nm=$(printf '%s\n' "${n[@]}" | median)
echo "block with $ranges bypass ranges in one interval set: helper ${hm} ms, nft -f alone ${nm} ms, ratio $(ratio "$hm" "$nm")"

# At boot: nothing of ours in place, the record under /var/lib.
"$ip" link del quenmarrow_vpn
empty() { "$nft" delete table inet quenmarrow_vpn 2>/dev/null; rm -f "$root/run/quenmarrow_vpn.guard"; }
b=()
n=()
for ((r = 0; r < runs; r++)); do
  empty
  b+=("$(ms "$helper" boot)")
  empty
  n+=("$(ms "$nft" -f "$work/table.nft")")
done
bm=$(printf '%s\n' "${b[@]}" | median)
nm=$(printf '%s\n' "${n[@]}" | median)
echo "boot with $ranges bypass ranges: helper boot ${bm} ms, nft -f alone ${nm} ms, ratio $(ratio "$bm" "$nm")"

# The forward hook and traffic through the tunnel: container -> this machine -> "the tunnel".
ns_k=qmbench_k$$ ns_p=qmbench_p$$
trap 'ip netns del "$ns_k" 2>/dev/null; ip netns del "$ns_p" 2>/dev/null; rm -rf "$work" /tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh' EXIT
ip netns add "$ns_k"
ip netns add "$ns_p"
"$ip" link add qmbk1 type veth peer name qmbk0 netns "$ns_k"
"$ip" link add quenmarrow_vpn type veth peer name qmbp0 netns "$ns_p"
"$ip" addr add 172.18.0.1/24 dev qmbk1
"$ip" addr add 10.98.0.1/24 dev quenmarrow_vpn
"$ip" link set qmbk1 up
"$ip" link set quenmarrow_vpn up
ip -n "$ns_k" addr add 172.18.0.2/24 dev qmbk0
ip -n "$ns_k" link set qmbk0 up
ip -n "$ns_k" route add default via 172.18.0.1
ip -n "$ns_p" addr add 10.98.0.2/24 dev qmbp0
ip -n "$ns_p" link set qmbp0 up
ip -n "$ns_p" route add 172.18.0.0/24 via 10.98.0.1
sysctl -qw net.ipv4.ip_forward=1
empty
# Short floods, many of them taken in turn: the machine's other work spreads over both sides.
packets=25000
rounds=$((runs * 4))
flood() { ip netns exec "$ns_k" ping -f -q -c "$packets" 10.98.0.2 >/dev/null; }
# The flood is forwarded through our forward chain: a copy of the table that counts there sees
# every ping (and is not the one timed).
sed 's/^\t\toifname "quenmarrow_vpn" accept$/\t\toifname "quenmarrow_vpn" counter accept/' "$work/table.nft" | "$nft" -f -
ip netns exec "$ns_k" ping -q -c 20 -i 0.01 10.98.0.2 >/dev/null
seen=$("$nft" list chain inet quenmarrow_vpn forward | awk '/counter/ { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }')
[ "${seen:-0}" -ge 20 ] || { echo "block_bench: the container's pings did not cross the forward chain (${seen:-0} counted)"; exit 1; }
empty
flood
# With the block in place against the same machine without our table, turn about in each run.
f=()
g=()
for ((r = 0; r < rounds; r++)); do
  "$nft" -f "$work/table.nft"
  f+=("$(ms flood)")
  empty
  g+=("$(ms flood)")
done
fm=$(printf '%s\n' "${f[@]}" | median)
gm=$(printf '%s\n' "${g[@]}" | median)
echo "forward: $packets pings from a container through the tunnel (median of $rounds): with our table ${fm} ms," \
  "without it ${gm} ms, ratio $(ratio "$fm" "$gm")"
empty
