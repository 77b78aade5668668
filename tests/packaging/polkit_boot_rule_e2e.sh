#!/bin/bash
# The boot-service polkit rule under the real polkitd and the real setuid pkexec: the configured
# action and rules files are installed into a private copy of the system (mount, network and
# PID namespaces, overlays over /etc /usr /opt /var /run, a tmpfs on /tmp), a system bus and
# polkitd are started there, and an unprivileged user in a made-up active local session runs
# pkexec on a stand-in installer that records who ran it with which arguments. No agent is
# registered, so a request the rule leaves to the action's defaults ends in "No authentication
# agent found" (pkexec exit 127) and the installer never runs.
#
# Usage: polkit_boot_rule_e2e.sh BUILD_DIR   (exit 77: cannot run here)
# Nothing outside the namespaces changes but one empty cgroup, removed on exit.
set -uo pipefail

skip() { echo "SKIP: $*"; exit 77; }

if [ "${1:-}" != --inside ]; then
  build=${1:?usage: polkit_boot_rule_e2e.sh BUILD_DIR}
  build=$(cd "$build" && pwd)
  [ "$(id -u)" -eq 0 ] || skip "needs root: it mounts overlays in its own namespaces"
  for p in unshare setpriv useradd dbus-daemon gdbus findmnt timeout; do
    command -v "$p" >/dev/null || skip "$p is not installed (tools/install-deps.sh)"
  done
  [ -x /usr/lib/polkit-1/polkitd ] || skip "polkitd is not installed (tools/install-deps.sh)"
  [ -u /usr/bin/pkexec ] && [ "$(stat -c %u /usr/bin/pkexec)" -eq 0 ] || skip "/usr/bin/pkexec is not setuid root"
  vendor=$(sed -n 's/^QM_VENDOR_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
  policy=$build/packaging/$vendor.vpn.bootservice.policy
  rules=$build/packaging/50-$vendor.vpn.bootservice.rules
  [ -f "$policy" ] && [ -f "$rules" ] || { echo "FAIL: $build has no configured boot-service policy and rules"; exit 1; }

  # polkitd finds a process's session from its cgroup path, as logind would have made it; the
  # cgroup hierarchy is the machine's, so the slice is named after this run and removed after.
  unified=$(findmnt -n -t cgroup2 -o TARGET | head -1)
  [ -n "$unified" ] || skip "no cgroup2 hierarchy is mounted"
  slice=$unified/qm-polkit-e2e-$$.slice
  mkdir "$slice" 2>/dev/null || skip "cannot create a cgroup under $unified"
  # The namespaces' scratch tmpfs is mounted on this (empty) folder.
  scratch=$(mktemp -d /tmp/qm_polkit_e2e.XXXXXX)
  cleanup() {
    [ -d "$slice" ] && find "$slice" -depth -type d -exec rmdir {} \; 2>/dev/null
    [ -d "$slice" ] && echo "cleanup: could not remove $slice"
    rmdir "$scratch"
  }
  trap cleanup EXIT
  trap 'exit 1' INT TERM HUP
  unshare -m -n -p -f --mount-proc --propagation private true 2>/dev/null ||
    skip "cannot create mount, network and PID namespaces here"
  unshare -m -n -p -f --mount-proc --propagation private \
    bash "$0" --inside "$vendor" "$policy" "$rules" "$slice" "$scratch"
  exit $?
fi

# --- inside the namespaces: PID 1 of its own PID namespace, so everything it starts ends with it

shift
vendor=$1 policy=$2 rules=$3 slice=$4 scratch=$5
action_id=$vendor.vpn.bootservice
installer=/opt/quenmarrow_vpn/helpers/install_service
failed=0
fail() { echo "FAIL: $*"; failed=1; }

mount -t tmpfs -o mode=0755 qm-polkit-e2e "$scratch" || skip "cannot mount a tmpfs"
for dir in etc usr opt var run; do
  mkdir -p "$scratch/$dir.upper" "$scratch/$dir.work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$scratch/$dir.upper,workdir=$scratch/$dir.work" "/$dir" ||
    skip "cannot mount an overlay over /$dir"
done
install -m 0644 "$policy" /usr/share/polkit-1/actions/"$action_id".policy
install -m 0644 "$rules" /usr/share/polkit-1/rules.d/50-"$action_id".rules
# Decides nothing; logs what each request handed the rules, for the log shown on a failure.
echo 'polkit.addRule(function(a, s) { polkit.log("asked: " + a + " " + s); });' \
  >/etc/polkit-1/rules.d/00-qm-e2e-log.rules
# Whatever the machine's own /tmp holds stays out of sight; the stand-in installer reports here.
mount -t tmpfs -o mode=1777 qm-polkit-tmp /tmp
report=/tmp/installer_ran
mkdir -p "${installer%/*}"
cat >"$installer" <<EOF
#!/bin/sh
{ echo "uid=\$(id -u) argc=\$#"; for a in "\$@"; do echo "arg=\$a"; done; } >$report
EOF
chmod 0755 "$installer"

useradd -M -d /tmp -s /bin/sh qm_caller && useradd -M -d /tmp -s /bin/sh qm_other ||
  { echo "FAIL: useradd"; exit 1; }
uid=$(id -u qm_caller)

# The records logind keeps for an active local graphical session, and its cgroup.
session="c99"
scope=$slice/user-$uid.slice/session-$session.scope
mkdir -p "$scope" /run/systemd/sessions /run/systemd/users /run/systemd/seats
printf '%s\n' "UID=$uid" USER=qm_caller ACTIVE=1 STATE=active REMOTE=0 TYPE=x11 CLASS=user \
  "SCOPE=session-$session.scope" SEAT=seat0 >/run/systemd/sessions/$session
printf '%s\n' NAME=qm_caller STATE=active "SESSIONS=$session" SEATS=seat0 \
  "ACTIVE_SESSIONS=$session" "DISPLAY=$session" >/run/systemd/users/$uid
printf '%s\n' "ACTIVE=$session" "ACTIVE_UID=$uid" "SESSIONS=$session" "UIDS=$uid" \
  CAN_MULTI_SESSION=1 >/run/systemd/seats/seat0

# A system bus of the machine's own left its pid file and socket in the lower /run.
unset DBUS_SYSTEM_BUS_ADDRESS
rm -rf /run/dbus && mkdir -p /run/dbus
dbus-daemon --system --fork || { echo "FAIL: the system bus did not start"; exit 1; }
polkit_log=/run/qm_polkitd.log
# Without --no-debug, so that the log rule's lines reach the log.
/usr/lib/polkit-1/polkitd >"$polkit_log" 2>&1 &
if ! gdbus wait --system --timeout 30 org.freedesktop.PolicyKit1; then
  cat "$polkit_log"
  echo "FAIL: polkitd did not take its name on the system bus"
  exit 1
fi
# The action must have parsed, or every request below would be pkexec's generic one.
pkaction --action-id "$action_id" >/dev/null 2>&1 || fail "polkitd does not know $action_id"

# Runs pkexec ARGS... as qm_caller from inside the session's cgroup; sets rc, err and ran.
run_pkexec() {
  rm -f "$report"
  # The shell stays pkexec's parent (pkexec asks about its parent), hence no exec of pkexec.
  err=$(timeout 60 bash -c 'echo $$ >"$1/cgroup.procs" || exit 125
          exec setpriv --reuid=qm_caller --regid=qm_caller --init-groups -- \
            sh -c "pkexec --disable-internal-agent \"\$@\"; exit \$?" sh "${@:2}"' \
          bash "$scope" "$@" 2>&1 >/dev/null)
  rc=$?
  ran=$(cat "$report" 2>/dev/null)
}

# YES: the installer runs as root with exactly "update" and the path, without any agent.
run_pkexec "$installer" update /tmp/qvpn_cfg_1765891234567
printf 'update as root: rc=%s %s\n' "$rc" "$(echo "$ran" | tr '\n' ' ')"
[ "$rc" -eq 0 ] || fail "update as root: pkexec exit $rc: $err"
[ "$ran" = $'uid=0 argc=2\narg=update\narg=/tmp/qvpn_cfg_1765891234567' ] ||
  fail "update as root: the installer ran as '$ran'"

# Not YES: each of these is left to the action's defaults, which ask for an administrator.
asked() {
  local name=$1; shift
  run_pkexec "$@"
  printf '%s: rc=%s %s\n' "$name" "$rc" "$err"
  [ "$rc" -eq 127 ] || fail "$name: pkexec exit $rc, expected 127"
  [[ $err == *"No authentication agent found"* ]] || fail "$name: not asked for authentication: $err"
  [ -z "$ran" ] || fail "$name: the installer ran: $ran"
}
asked "update as another target user" --user qm_other "$installer" update /tmp/qvpn_cfg_1
asked "update of a path with a space inside" "$installer" update "/tmp/qvpn dir/qvpn_cfg_1"
asked "update with an empty argument after the path" "$installer" update /tmp/qvpn_cfg_1 ""
asked "enable" "$installer" enable /tmp/qvpn_cfg_1

if [ "$failed" -ne 0 ]; then
  echo "--- polkitd"
  cat "$polkit_log"
  exit 1
fi
echo "PASS: the boot-service rule under polkitd $(pkaction --version | awk '{print $NF}')"
