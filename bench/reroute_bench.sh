#!/usr/bin/env bash
# Moving the bypass routes to another gateway: the root helper's `reroute` against the cost
# nobody can avoid.
#
# Helper: `tunnel_helper reroute GATEWAY DEVICE` as pkexec runs it (root's copies read and
# checked, one `ip -batch` run, both copies rewritten). Baseline, in the same run: `ip -4 -force
# -batch` reading the same kind of batch (every route removed from one gateway and added through
# the other, one after the other) from a file. Both move 100,000 routes between two uplinks of
# a private network namespace, the helper one way and ip the other; the figures are medians of
# several runs, and the ratio is helper / ip alone.
#
# Needs root: the namespace, and root's copies in /run/quenmarrow_vpn, which is why it takes
# the tunnel paths' lock and leaves a client's tunnel alone.
#
# Usage: reroute_bench.sh BUILD_DIR [ROUTES] [RUNS]
set -euo pipefail

build=${1:-build/release}
routes=${2:-100000}
runs=${3:-5}
helper=$(cd "$build" && pwd)/helpers/tunnel_helper
copies=/run/quenmarrow_vpn

if [ "${QM_REROUTE_BENCH_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "reroute_bench: needs root (a private network namespace, $copies); not measured"
    exit 0
  fi
  [ -x "$helper" ] || { echo "reroute_bench: $helper is not built (target tunnel_helper)"; exit 1; }
  exec 9>/run/lock/quenmarrow_tunnel_paths.lock
  flock -w 300 9 || { echo "reroute_bench: another tunnel test holds the tunnel paths' lock"; exit 1; }
  [ -e "$copies" ] && { echo "reroute_bench: $copies exists (a client's tunnel?); not touching it"; exit 1; }
  # Everything below runs in a network namespace of its own, which goes with the process.
  QM_REROUTE_BENCH_INSIDE=1 exec unshare -n bash "$0" "$build" "$routes" "$runs"
fi

ip=$(command -v ip)
work=$(mktemp -d /tmp/qmbench-reroute.XXXXXX)
trap 'rm -rf "$work" "$copies"' EXIT

ip -batch - <<'EOF'
link set lo up
link add qmbench_a type veth peer name qmbench_ap
link add qmbench_b type veth peer name qmbench_bp
link set qmbench_a up
link set qmbench_ap up
link set qmbench_b up
link set qmbench_bp up
address add 10.200.0.2/24 dev qmbench_a
address add 10.201.0.2/24 dev qmbench_b
tuntap add dev quenmarrow_vpn mode tun
EOF
A="via 10.200.0.1 dev qmbench_a"
B="via 10.201.0.1 dev qmbench_b"

nets() { awk -v n="$routes" 'BEGIN { for (i = 0; i < n; i++) printf "10.%d.%d.%d/32\n", 128 + int(i / 65536), int(i / 256) % 256, i % 256 }'; }
script() {  # script VERB VIA: a route script as the helper writes root's copies
  echo '#!/bin/bash'
  echo "ip -4 -force -batch - <<'BATCH'"
  nets | awk -v verb="$1" -v via="$2" '{ print "route " verb " " $0 " " via }'
  echo BATCH
  echo 'exit 0'
}
nets | awk -v via="$A" '{ print "route add " $0 " " via }' >"$work/install"
nets | awk -v from="$B" -v to="$A" '{ print "route del " $0 " " from; print "route add " $0 " " to }' >"$work/back"
script add "$A" >"$work/postup"
script del "$A" >"$work/predown"
"$ip" -4 -force -batch "$work/install"
mkdir -m 700 "$copies"

put_copies_via_a() {
  install -m 700 "$work/postup" "$copies/vpn_postup.sh"
  install -m 700 "$work/predown" "$copies/vpn_predown.sh"
}
reroute() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PKEXEC_UID=0 "$helper" reroute 10.201.0.1 qmbench_b; }
count_via() { "$ip" -4 route show $1 | wc -l; }
now_ns() { date +%s%N; }

# Untimed, once: the helper moves every route, and ip moves them all back.
put_copies_via_a
reroute
moved_a=$(count_via "$A") moved_b=$(count_via "$B")
"$ip" -4 -force -batch - <"$work/back"
back_a=$(count_via "$A") back_b=$(count_via "$B")
if [ "$moved_a" -ne 0 ] || [ "$moved_b" -ne "$routes" ] || [ "$back_a" -ne "$routes" ] || [ "$back_b" -ne 0 ]; then
  echo "reroute_bench: a round trip did not move every route (helper: $moved_a via A, $moved_b via B;" \
    "ip: $back_a via A, $back_b via B)"
  exit 1
fi

helper_ms=() ip_ms=()
for _ in $(seq 1 "$runs"); do
  put_copies_via_a
  t0=$(now_ns)
  reroute
  t1=$(now_ns)
  "$ip" -4 -force -batch - <"$work/back"
  t2=$(now_ns)
  helper_ms+=($(( (t1 - t0) / 1000000 )))
  ip_ms+=($(( (t2 - t1) / 1000000 )))
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
h=$(median "${helper_ms[@]}")
b=$(median "${ip_ms[@]}")
printf '%-10s %14s %16s %8s\n' routes "helper (ms)" "ip -batch (ms)" ratio
awk -v n="$routes" -v h="$h" -v b="$b" 'BEGIN { printf "%-10d %14d %16d %8.3f\n", n, h, b, h / b }'
echo "runs (ms): helper ${helper_ms[*]}; ip ${ip_ms[*]}"
awk -v h="$h" -v b="$b" -v runs="$runs" 'BEGIN {
  printf "helper reroute / ip -4 -force -batch (del + add), median of %d; goal <= 1.1: %s\n", runs, (h / b <= 1.1 ? "met" : "NOT met") }'
