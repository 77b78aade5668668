#!/usr/bin/env bash
# Applications around the tunnel, what they cost, in a private network and mount namespace with
# cgroup v2 at /sys/fs/cgroup:
#
#  1. the rules with 50 applications running around the tunnel (50 scopes in the user's slice):
#     the root helper's `apps` (the request checked, the record kept, root's copies read, the
#     table built with the slice's rules and loaded in one `nft -f`) against `block`, the same
#     table without them; medians of RUNS runs, the ratio is apps / block;
#  2. the per-packet cost of the cgroup match: UDP datagrams sent out a veth by a process in one
#     of those scopes, through the table whose rules match its cgroup (the exemption and the
#     route chain's mark), against the same table with those matches replaced by a match on the
#     protocol, which gives the same verdicts; 9 interleaved rounds in one run, the ratio with /
#     without is the median of the rounds' own ratios, their range beside it (the sender's own
#     cost per datagram is several times the rule's, so the range says how much is noise). A
#     counter checks first that the match takes those packets.
#
# Needs root and a build with the test hooks: BUILD_DIR, else build/debug.
#
# Usage: app_bypass_bench.sh BUILD_DIR [RUNS] [PACKETS]
set -euo pipefail
[ -n "${QM_BENCH_TRACE:-}" ] && set -x

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/debug}
runs=${2:-7}
packets=${3:-200000}
source "$here/lib/lab_bench.sh"
lab_bench_build app_bypass_bench "$build"
if [ "${QM_APPS_BENCH_INSIDE:-}" != 1 ]; then
  exec 9>/run/lock/quenmarrow_tunnel_paths.lock
  flock -w 300 9 || { echo "app_bypass_bench: another tunnel test holds the tunnel paths' lock"; exit 1; }
  for f in /tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh; do
    if [ -e "$f" ]; then echo "app_bypass_bench: $f exists (a client's tunnel?); not touching it"; exit 1; fi
  done
  QM_APPS_BENCH_INSIDE=1 exec unshare -n -m --propagation private bash "$0" "$build" "$runs" "$packets"
fi

uid=65534
slice=user.slice/user-$uid.slice/user@$uid.service/quenmarrow_vpn_bypass.slice
mount -t cgroup2 none /sys/fs/cgroup || { echo "app_bypass_bench: cannot mount cgroup v2; not measured"; exit 0; }
ip=$(command -v ip)
nft=$(command -v nft)
work=$(mktemp -d /tmp/qmbench-apps.XXXXXX)
cleanup() {
  local p
  for p in $(cat /sys/fs/cgroup/$slice/*/cgroup.procs 2>/dev/null); do kill "$p" 2>/dev/null; done
  find "/sys/fs/cgroup/user.slice/user-$uid.slice" -depth -type d -exec rmdir {} \; 2>/dev/null
  rmdir /sys/fs/cgroup/user.slice 2>/dev/null
  rm -rf "$work" /tmp/quenmarrow_conf /tmp/vpn_postup.sh /tmp/vpn_predown.sh
}
trap cleanup EXIT
root=$work/root
mkdir -p "$root/run" "$root/etc" "$root/usr/local/bin" "$root/usr/sbin"
printf 'nameserver 192.0.2.53\n' >"$root/etc/resolv.conf"
printf '#!/bin/bash\ncase "$1" in up) %s tuntap add dev quenmarrow_vpn mode tun ;; down) %s link del quenmarrow_vpn ;; esac\n' \
  "$ip" "$ip" >"$root/usr/local/bin/awg-quick"
printf '#!/bin/bash\nif [ -n "${QM_BENCH_KEEP:-}" ]; then tee "$QM_BENCH_KEEP" | %s "$@"; exit; fi\nexec %s "$@"\n' \
  "$nft" "$nft" >"$root/usr/sbin/nft"
ln -s "$ip" "$root/usr/sbin/ip"
chmod 755 "$root/usr/local/bin/awg-quick" "$root/usr/sbin/nft"
chmod -R go-w "$root"
"$ip" link set lo up
"$ip" link add qmb0 type veth peer name qmb1
"$ip" addr add 10.70.0.2/24 dev qmb0
"$ip" link set qmb0 up
"$ip" link set qmb1 up
"$ip" route add default via 10.70.0.1
"$ip" neigh add 10.70.0.9 lladdr 02:00:00:00:00:09 dev qmb0

mkdir -m 700 /tmp/quenmarrow_conf
printf '[Interface]\nPostUp = /tmp/vpn_postup.sh\nPreDown = /tmp/vpn_predown.sh\nPrivateKey = YQ==\nAddress = 10.99.0.2/32\n\n[Peer]\nPublicKey = Yg==\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.10:51820\n' \
  >/tmp/quenmarrow_conf/quenmarrow_vpn.conf
chmod 600 /tmp/quenmarrow_conf/quenmarrow_vpn.conf
printf '#!/bin/bash\nexit 0\n' >/tmp/vpn_postup.sh
cp /tmp/vpn_postup.sh /tmp/vpn_predown.sh
chmod 700 /tmp/vpn_postup.sh /tmp/vpn_predown.sh

helper() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PKEXEC_UID="$1" QUENMARROW_HELPER_ROOT="$root" "$build/helpers/tunnel_helper" "${@:2}"; }
helper 0 up /tmp/quenmarrow_conf/quenmarrow_vpn.conf block >/dev/null
# The tunnel tool's policy rule, so the table routes the slice by its mark.
"$ip" rule add not fwmark 0xca6c table 51820 priority 32765

# 50 applications, each in a scope of its own in the user's slice, each a sleeping process.
mkdir -p "/sys/fs/cgroup/$slice"
chown -R "$uid" "/sys/fs/cgroup/user.slice/user-$uid.slice"
for i in $(seq 1 50); do
  mkdir "/sys/fs/cgroup/$slice/app-$i.scope"
  sleep 3600 &
  echo $! >"/sys/fs/cgroup/$slice/app-$i.scope/cgroup.procs"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
timed() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $(((e - s) / 1000)); }

# The table without the applications: block; then recorded (the first `apps`), with them.
for i in $(seq 1 "$runs"); do timed helper 0 block; done | median >"$work/block.us"
helper "$uid" apps "$uid" "$slice" >/dev/null
for i in $(seq 1 "$runs"); do timed helper "$uid" apps "$uid" "$slice"; done | median >"$work/apps.us"
block_us=$(cat "$work/block.us") apps_us=$(cat "$work/apps.us")
"$nft" list table inet quenmarrow_vpn >"$work/with.nft"
grep -q "socket cgroupv2 level 4" "$work/with.nft" || { echo "app_bypass_bench: the slice is not in the table"; cat "$work/with.nft"; exit 1; }
printf '%-52s %10s\n' "table load, median of $runs" "µs"
printf '%-52s %10s\n' "block (no applications)" "$block_us"
printf '%-52s %10s\n' "apps (50 applications in the slice)" "$apps_us"
awk -v a="$apps_us" -v b="$block_us" 'BEGIN { printf "%-52s %10.2f\n", "ratio apps / block", a / b }'

# The per-packet cost: the same sender, in app-1's scope, through each table in turn, ROUNDS
# times (interleaved, so a drift of the machine falls on both alike); medians.
cat >"$work/send.py" <<'EOF'
import socket, sys, time
n = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("10.70.0.9", 9))
data = b"x" * 64
refused = 0
start = time.perf_counter_ns()
for _ in range(n):
    try:
        s.send(data)
    except OSError:
        refused += 1
elapsed = (time.perf_counter_ns() - start) // 1000
if refused:
    sys.exit("app_bypass_bench: %d of %d datagrams were refused" % (refused, n))
print(elapsed)
EOF
send_from_app() {
  bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "/sys/fs/cgroup/$slice/app-1.scope" python3 "$work/send.py" "$1"
}
sed -e "s|socket cgroupv2 level 4 \"[^\"]*\"|meta l4proto udp|" "$work/with.nft" >"$work/without.nft"
cmp -s "$work/with.nft" "$work/without.nft" && { echo "app_bypass_bench: no cgroup match to take out"; exit 1; }
load() { printf 'table inet quenmarrow_vpn {}\ndelete table inet quenmarrow_vpn\n' | cat - "$1" | "$nft" -f -; }

# The match really takes the sender's packets: with a counter on the exemption, every datagram
# of a short burst is counted there (else they would pass by the LAN's allowance further on,
# and the figures would time something else).
sed -e "s|\(socket cgroupv2 level 4 \"[^\"]*\"\) accept|\1 counter accept|" "$work/with.nft" >"$work/counted.nft"
load "$work/counted.nft"
send_from_app 1000 >/dev/null
counted=$("$nft" list chain inet quenmarrow_vpn output | sed -n 's/.*socket cgroupv2.*counter packets \([0-9]*\).*/\1/p')
[ "$counted" = 1000 ] || { echo "app_bypass_bench: the cgroup match took ${counted:-no} of 1000 datagrams"; exit 1; }

rounds=9
load "$work/with.nft"
send_from_app "$packets" >/dev/null  # warm the caches once
: >"$work/rounds"
for i in $(seq 1 "$rounds"); do
  load "$work/with.nft"
  with=$(send_from_app "$packets")
  load "$work/without.nft"
  echo "$with $(send_from_app "$packets")" >>"$work/rounds"
done
# Each round's own ratio, so that a machine shared with other work is compared with itself.
read -r with_us without_us ratio low high < <(awk '{ w[NR] = $1; o[NR] = $2; r[NR] = $1 / $2 }
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return a[int((n + 1) / 2)] }
  END { m = NR; lo = hi = r[1]; for (i = 2; i <= m; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
        printf "%d %d %.3f %.3f %.3f\n", median(w, m), median(o, m), median(r, m), lo, hi }' "$work/rounds")
printf '%-52s %10s\n' "$packets UDP datagrams from an application's scope," "µs"
printf '%-52s %10s\n' "median of $rounds interleaved rounds" ""
printf '%-52s %10s\n' "through the cgroup match" "$with_us"
printf '%-52s %10s\n' "same rules, matched by protocol instead" "$without_us"
printf '%-52s %10s\n' "ratio with / without the cgroup match (median)" "$ratio"
printf '%-52s %10s\n' "  the rounds' ratios, lowest and highest" "$low–$high"
awk -v a="$with_us" -v b="$without_us" -v n="$packets" 'BEGIN {
  printf "%-52s %10.1f\n", "difference per packet (medians), ns", (a - b) * 1000 / n }'
helper 0 down quenmarrow_vpn >/dev/null
