#!/bin/bash
# Applications around the tunnel, end to end on real parts: cgroup v2 mounted at /sys/fs/cgroup
# in this script's own mount namespace (the machine keeps its hybrid layout), the real
# `systemd --user` of an unprivileged user, the real launcher (`quenmarrow_vpn --without-vpn --
# COMMAND`, which asks that manager for the scope over D-Bus), the real VpnService
# (tests/e2e/tunnel_driver) and tunnel helper with the machine's nft, in the lab
# (tests/e2e/lib/harness.sh and lab.sh, dual stack).
#
#  connected: a curl launched around the tunnel reaches the internet host with the client's own
#  address, one launched plainly (by the same user, and by root) with the tunnel's; a shell
#  launched around it runs a curl that goes around too; IPv6 from the way around goes direct,
#  IPv6 from the plain one is refused by the guard; the slice removed and made again by the
#  manager is followed. Kill switch on and the tunnel lost: the way around still reaches the
#  host, the plain way does not; the tunnel back, both ways are as before. After the disconnect nothing of ours is left in the ruleset or
#  the routing rules. Without a user manager the launcher refuses with one line.
#
# Processes enter the client's namespace with `nsenter --net`, never `ip netns exec`, which
# mounts a fresh sysfs without the cgroup v2 mount. Without a system manager nobody moves a
# process out of a root-owned session cgroup into the user's manager, so the user's "session"
# here is a cgroup inside the manager's own delegated subtree.
#
# Usage: app_bypass_e2e.sh BUILD_DIR   (exit 77: cannot run here)
set -uo pipefail

if [ -z "${QM_APP_BYPASS_OWN_MOUNTS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (mount and network namespaces)"; exit 77; }
  exec env QM_APP_BYPASS_OWN_MOUNTS=1 unshare -m --propagation private bash "$0" "$@"
fi

source "$(dirname "$0")/lib/harness.sh"
e2e_init app_bypass_e2e "${1:-}" --hooks --lab curl setpriv nsenter systemd-run systemctl
program=$app_program
[ -x "$program" ] || { echo "FAIL: $program is not built"; exit 1; }
[ -x /lib/systemd/systemd ] || skip "no /lib/systemd/systemd"

user=nobody
uid=$(id -u "$user") gid=$(id -g "$user")
slice=user.slice/user-$uid.slice/user@$uid.service/quenmarrow_vpn_bypass.slice
manager_cg=/sys/fs/cgroup/user.slice/user-$uid.slice/user@$uid.service

mount -t cgroup2 none /sys/fs/cgroup || skip "cannot mount cgroup v2"
# systemd --user starts only where the system was booted with systemd.
mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system

lab_topology_standard --ipv6
lab_peer
lab_stand_ins
lab_system_program nft "$(command -v nft)"
lab_issue_config "$work/issued.conf"
printf '%s\n' 198.51.100.0/24 >"$work/bypass.txt"
# What the helper writes to the machine's resolver lands in the client's own file.
mount --bind "/etc/netns/$C/resolv.conf" /etc/resolv.conf
client_net=/run/netns/$C

# The cgroups live in the machine's one v2 hierarchy: take them away with the lab.
lab_extra_cleanup() {
  [ -n "${manager_pid:-}" ] && kill "$manager_pid" 2>/dev/null && lab_wait 5 bash -c "! kill -0 $manager_pid 2>/dev/null"
  [ -n "${broker_pid:-}" ] && kill "$broker_pid" 2>/dev/null
  [ -d "$manager_cg" ] && find "/sys/fs/cgroup/user.slice/user-$uid.slice" -depth -type d -exec rmdir {} \; 2>/dev/null
  rmdir /sys/fs/cgroup/user.slice 2>/dev/null
  return 0
}

# pkexec for the user: polkit is not running here, so a broker of root's in the client's
# namespace runs the helper for whoever connects to its socket, naming the caller by the
# kernel's account of the peer (SO_PEERCRED), as pkexec names it by its own.
mkdir -p "$work/userbin"
cat >"$work/broker.py" <<EOF
import json, os, socket, struct, subprocess
s = socket.socket(socket.AF_UNIX)
s.bind("$work/pkexec.sock")
os.chmod("$work/pkexec.sock", 0o666)
s.listen(8)
open("$work/broker.ready", "w").close()
while True:
    c, _ = s.accept()
    pid, uid, gid = struct.unpack("3i", c.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
    data = b""
    while chunk := c.recv(65536):
        data += chunk
    argv = json.loads(data)
    with open("$work/pkexec.log", "a") as log:
        log.write("uid %d: %s\n" % (uid, " ".join(argv)))
    if not argv or argv[0] != "$build/helpers/tunnel_helper":
        reply = {"status": 127, "stderr": "Error executing command as another user: Not authorized\n"}
    else:
        r = subprocess.run(argv, capture_output=True, text=True, env={
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PKEXEC_UID": str(uid), "QUENMARROW_HELPER_ROOT": "$root"})
        reply = {"status": r.returncode, "stderr": r.stderr}
    c.sendall(json.dumps(reply).encode())
    c.close()
EOF
cat >"$work/userbin/pkexec" <<EOF
#!/usr/bin/python3
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect("$work/pkexec.sock")
s.sendall(json.dumps(sys.argv[1:]).encode())
s.shutdown(socket.SHUT_WR)
data = b""
while chunk := s.recv(65536):
    data += chunk
reply = json.loads(data)
sys.stderr.write(reply["stderr"])
sys.exit(reply["status"])
EOF
chmod 755 "$work/userbin/pkexec"
nsenter --net="$client_net" "$lab_python" "$work/broker.py" >>"$work/broker.log" 2>&1 &
broker_pid=$!
lab_wait 10 test -e "$work/broker.ready" || { cat "$work/broker.log"; echo "FAIL: the pkexec broker did not start"; exit 1; }

# The user's manager, as the user in a cgroup of the user's own, its runtime folder private.
mkdir -p "$manager_cg/lab_session" "$work/home" "$work/runtime"
chown -R "$uid" "$manager_cg"
chown "$uid" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
run_as_user_in() {  # CGROUP COMMAND...: as the user, from CGROUP, in the client's namespace
  local cg=$1
  shift
  bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cg" \
    nsenter --net="$client_net" setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" PATH="$work/userbin:/usr/bin:/bin:/usr/sbin:/sbin" \
    LC_ALL=C.UTF-8 "$@"
}
as_user() { run_as_user_in "$manager_cg/lab_session" "$@"; }

start_manager() {
  mkdir -p "$manager_cg"
  bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$manager_cg" \
    setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" PATH=/usr/bin:/bin \
    /lib/systemd/systemd --user >>"$work/manager.log" 2>&1 &
  manager_pid=$!
  lab_wait 20 test -S "$work/runtime/bus" -a -S "$work/runtime/systemd/private"
}
if ! start_manager; then
  echo "-- systemd --user said"; cat "$work/manager.log"
  skip "systemd --user did not start (no \$XDG_RUNTIME_DIR/bus within 20 s)"
fi

ask4=http://203.0.113.10:7777/ ask6="http://[$lab_inet6_host]:7777/"
curl_args=(curl -sS -g --http0.9 --max-time 5)
around() { as_user "$program" --without-vpn -- "$@"; }  # COMMAND...: launched around the tunnel
plain() { as_user "$@"; }
as_root() { nsenter --net="$client_net" "$@"; }
seen() {  # WHAT EXPECTED COMMAND...: the host saw EXPECTED from COMMAND's curl
  local what=$1 expected=$2 got
  shift 2
  got=$("$@" 2>"$work/last.err")
  if [ "$got" = "$expected" ]; then echo "ok: $what: the host saw $got"; else
    fail "$what: the host saw '${got:-nothing}', expected '$expected' ($(tr '\n' ' ' <"$work/last.err"))"; fi
}
refused() {  # WHAT COMMAND...: the curl got no answer
  local what=$1 got
  shift
  if got=$("$@" 2>"$work/last.err"); then fail "$what: answered '$got' though it must be refused"; else
    echo "ok: $what: refused ($(tr '\n' ' ' <"$work/last.err"))"; fi
}

snapshot() { lab_snapshot "$C" routes4 rules4 routes6 rules6 nft; }
snapshot >"$work/before.txt"

echo "== before the connect: both ways are the machine's own"
seen "around, no tunnel" 10.77.1.2 around "${curl_args[@]}" "$ask4"
grep -q "^0::/$slice/quenmarrow_vpn_app_[0-9]*_[0-9a-f]*\.scope$" <(around cat /proc/self/cgroup) ||
  fail "the launched program is not in a scope of our slice: $(around cat /proc/self/cgroup 2>&1)"

echo "== connected"
drive_bg() {
  rm -f "$work/ctl"
  mkfifo "$work/ctl"
  nsenter --net="$client_net" env PATH="$work/bin:$PATH" QUENMARROW_HELPER_ROOT="$root" "$driver" \
    --helpers "$work/opt/helpers" --policy-dir "$work/actions/" "$@" <"$work/ctl" >"$work/run.txt" 2>&1 &
  lab_driver_pid=$!
  lab_pids+=("$lab_driver_pid")
  exec 8>"$work/ctl"
}
drive_bg connect "$work/issued.conf" "$work/bypass.txt" pause kill-switch-on pause disconnect
lab_driver_said "$work/run.txt" '^paused'
resume_once() { echo >&8; }
if grep -q '^status: connected$' "$work/run.txt"; then
  seen "plain, the user" 10.99.0.2 plain "${curl_args[@]}" "$ask4"
  seen "plain, root" 10.99.0.2 as_root "${curl_args[@]}" "$ask4"
  seen "around" 10.77.1.2 around "${curl_args[@]}" "$ask4"
  seen "a shell's child around" 10.77.1.2 around sh -c "${curl_args[*]} $ask4"
  seen "plain after the launches" 10.99.0.2 plain "${curl_args[@]}" "$ask4"
  seen "around, IPv6" "$lab_lan6_client" around "${curl_args[@]}" "$ask6"
  refused "plain, IPv6" plain "${curl_args[@]}" "$ask6"
  nsx "$C" nft list table inet quenmarrow_vpn >"$work/table.txt" 2>&1

  echo "== the slice removed and made again"
  as_user systemctl --user stop quenmarrow_vpn_bypass.slice
  lab_wait 10 bash -c "! test -d /sys/fs/cgroup/$slice" || fail "the manager kept the slice after its stop"
  seen "around, in the slice made again" 10.77.1.2 around "${curl_args[@]}" "$ask4"

  echo "== kill switch on, the tunnel lost"
  resume_once
  lab_wait 30 bash -c "[ \$(grep -c '^paused' '$work/run.txt') -ge 2 ]" || fail "the driver did not turn the kill switch on"
  [ "$(cat "$root/run/quenmarrow_vpn.guard" 2>/dev/null)" = block ] || fail "no block in place after the kill switch"
  # The tunnel dies and cannot come back (the awg-quick stand-in fails every up).
  : >"$work/fail-up"
  nsx "$C" ip link del quenmarrow_vpn
  seen "around, tunnel lost" 10.77.1.2 around "${curl_args[@]}" "$ask4"
  refused "plain, tunnel lost" plain "${curl_args[@]}" "$ask4"
  refused "root, tunnel lost" as_root "${curl_args[@]}" "$ask4"
  seen "around, IPv6, tunnel lost" "$lab_lan6_client" around "${curl_args[@]}" "$ask6"

  echo "== the tunnel back"
  rm -f "$work/fail-up"
  lab_wait 60 bash -c "[ \$(grep -c '^status: connected' '$work/run.txt') -ge 2 ]" || fail "the lost tunnel did not come back"
  seen "plain, tunnel back" 10.99.0.2 plain "${curl_args[@]}" "$ask4"
  seen "around, tunnel back" 10.77.1.2 around "${curl_args[@]}" "$ask4"
else
  fail "the tunnel did not come up: $(cat "$work/run.txt")"
fi
lab_drive_resume
cat "$work/run.txt"

echo "== disconnected: nothing of ours left"
seen "plain after the disconnect" 10.77.1.2 plain "${curl_args[@]}" "$ask4"
snapshot >"$work/after.txt"
diff -u "$work/before.txt" "$work/after.txt" >"$work/diff.txt" || fail "the client namespace differs: $(cat "$work/diff.txt")"
[ -z "$(nsx "$C" nft list ruleset)" ] || fail "nftables rules were left: $(nsx "$C" nft list ruleset)"

echo "== without a user manager: one line and a failure"
kill "$manager_pid"
lab_wait 10 bash -c "! kill -0 $manager_pid 2>/dev/null"
manager_pid=
# The manager took its cgroups with it: the launcher starts from wherever the user is.
out=$(nsenter --net="$client_net" setpriv --reuid="$uid" --regid="$gid" --clear-groups env -i HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/runtime" PATH="$work/userbin:/usr/bin:/bin" "$program" --without-vpn -- true 2>&1)
status=$?
[ "$status" -ne 0 ] || fail "the launcher succeeded without a user manager"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "more than one line: $out"
[ "$out" = "quenmarrow-vpn: Недоступно: не запущен пользовательский менеджер systemd" ] || fail "the reason: $out"

echo "-- the table while connected"
cat "$work/table.txt"
echo "-- pkexec calls"
cat "$work/pkexec.log"
e2e_finish
