#!/usr/bin/env bash
# The root side's peak memory with a very long bypass list: `up`, `up … block`, `reroute`
# (with and without the block) and `down` of the real tunnel helper with RANGES bypass ranges
# (1,000,000 by default: scripts of about 50 MB each), in a private network namespace, with
# the machine's own `ip` and `nft` and an awg-quick stand-in that only makes and removes the
# interface. The peak is the largest resident size of any process of the verb (the helper,
# `ip`, `nft`, awg-quick), as wait4 reports it (GNU time's %M), and is printed against the size
# of the client's two scripts.
# The goal is at most 256 MiB for each verb, whatever the list's length.
#
# Needs root and a build with the test hooks: BUILD_DIR, else build/debug.
#
# Usage: helper_memory_bench.sh BUILD_DIR [RANGES]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/debug}
ranges=${2:-1000000}
source "$here/lib/lab_bench.sh"
lab_bench_build helper_memory_bench "$build"
lab_bench_enter helper_memory_bench "$build" "$ranges"
lab_bench_root memory
ln -s "$nft" "$root/usr/sbin/nft"
chmod -R go-w "$root"
"$ip" -batch - <<'EOF'
link set lo up
link add qmb0 type veth peer name qmb1
link add qmc0 type veth peer name qmc1
address add 10.70.0.2/24 dev qmb0
address add 10.71.0.2/24 dev qmc0
link set qmb0 up
link set qmb1 up
link set qmc0 up
link set qmc1 up
route add default via 10.70.0.1
EOF

# The client's files: a configuration with the two hook lines and route scripts with RANGES
# bypass ranges (20.0.0.0/24 onwards, clear of the lab's own networks), in the client's layout.
lab_bench_client_files "$ranges" 20 qmb0 "DNS = 10.99.0.1"
scripts=$(($(stat -c %s /tmp/vpn_postup.sh) + $(stat -c %s /tmp/vpn_predown.sh)))
export QUENMARROW_HELPER_ROOT=$root PKEXEC_UID=0
helper=$build/helpers/tunnel_helper
routes_via() { "$ip" -4 route show via "$1" | grep -vc '^default' || true; }

# peak NAME ARGS...: runs the helper verb, prints its row, fails the benchmark when it failed.
worst=0
peak() {
  local name=$1 kib
  shift
  /usr/bin/time -f %M -o "$work/peak" "$helper" "$@" >/dev/null 2>"$work/err" ||
    { echo "helper_memory_bench: $name failed: $(tail -n 1 "$work/err")"; exit 1; }
  kib=$(tail -n 1 "$work/peak")
  [ "$kib" -gt "$worst" ] && worst=$kib
  awk -v n="$name" -v k="$kib" -v s="$scripts" 'BEGIN { printf "%-14s %10.1f %12.1f %10.3f\n", n, k / 1024, s / 1048576, k * 1024 / s }'
}

printf '%-14s %10s %12s %10s\n' verb "peak (MiB)" "scripts (MiB)" "peak/size"
peak up up /tmp/quenmarrow_conf/quenmarrow_vpn.conf
[ "$(routes_via 10.70.0.1)" -eq "$ranges" ] || { echo "helper_memory_bench: up did not add every route"; exit 1; }
peak reroute reroute 10.71.0.1 qmc0
[ "$(routes_via 10.71.0.1)" -eq "$ranges" ] || { echo "helper_memory_bench: reroute did not move every route"; exit 1; }
peak down down quenmarrow_vpn
[ "$(routes_via 10.71.0.1)" -eq 0 ] || { echo "helper_memory_bench: down left routes"; exit 1; }
peak "up … block" up /tmp/quenmarrow_conf/quenmarrow_vpn.conf block
# A list longer than one set's share (100,000) loads as one set per share behind the block,
# each opened by its own accept in the chain bypass4_sets: every share must be there.
if [ "$ranges" -gt 100000 ]; then
  opened=$("$nft" list chain inet quenmarrow_vpn bypass4_sets | grep -c 'ip daddr @bypass4_[0-9]* accept' || true)
  [ "$opened" -eq $(((ranges + 99999) / 100000)) ] || { echo "helper_memory_bench: the block opened $opened bypass sets"; exit 1; }
fi
# With the block in place the move also puts the table in place again for the new way out,
# reading the kernel's routes (a million of them now) for the LAN it lets through.
peak "reroute (block)" reroute 10.70.0.1 qmb0
[ "$(routes_via 10.70.0.1)" -eq "$ranges" ] || { echo "helper_memory_bench: reroute under the block did not move every route"; exit 1; }
peak "down (block)" down quenmarrow_vpn
echo "ranges: $ranges; the largest peak $((worst / 1024)) MiB against scripts of $((scripts / 1048576)) MiB;" \
  "goal <= 256 MiB: $([ "$worst" -le $((256 * 1024)) ] && echo met || echo NOT met)"
