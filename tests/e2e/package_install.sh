#!/bin/bash
# The packages, end to end: packs the given build directory with cpack (deb and rpm, into a
# scratch directory), installs the deb with the real dpkg, checks what landed where and with
# which owner and mode, starts the installed program as an unprivileged user until it has drawn
# its first frame, removes the package and checks that nothing of it is left. The rpm is
# checked from its headers only (same files, owners and modes as the deb).
#
# Usage: package_install.sh BUILD_DIR   (exit 77: cannot run here)
# Installs a system package: root only, and the machine is put back as it was on every exit.
source "$(dirname "$0")/lib/harness.sh"
e2e_init package_install "${1:-}"

[ "$(id -u)" -eq 0 ] || skip "needs root: it installs and removes a system package"
for p in cpack dpkg dpkg-deb dpkg-shlibdeps rpm rpmbuild python3 flock setpriv dbus-run-session readelf \
         xprop lintian; do
  command -v "$p" >/dev/null || skip "$p is not installed (tools/install-deps.sh)"
done
[ -f "$build/CPackConfig.cmake" ] || { echo "FAIL: $build has no CPackConfig.cmake"; exit 1; }
# The program needs a display; outside the suite's own, bring one up for this test alone.
e2e_display

name=quenmarrow-vpn
prefix=/opt/quenmarrow_vpn
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value QM_VERSION)
build_number=$(cache_value QM_BUILD_NUMBER)
vendor=$(cache_value QM_VENDOR_PREFIX)
policy=/usr/share/polkit-1/actions/$vendor.vpn.policy

source "$e2e_lib/package_slot.sh"
claim_package_slot

e2e_workdir
save_policy
e2e_at_exit release_package

# --- pack -------------------------------------------------------------------------------------

if ! cpack --config "$build/CPackConfig.cmake" -G "DEB;RPM" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -1)
rpm_file=$(ls "$work"/out/*.rpm 2>/dev/null | head -1)
[ -f "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: cpack made no .deb"; exit 1; }
[ -f "$rpm_file" ] || { cat "$work/cpack.log"; echo "FAIL: cpack made no .rpm"; exit 1; }
echo "packed: $(basename "$deb") $(basename "$rpm_file")"

# --- the deb's headers and contents -----------------------------------------------------------

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version-$build_number" ] || fail "Version '$(field Version)', expected '$version-$build_number'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture '$(field Architecture)'"
[ "$(field Section)" = net ] || fail "Section '$(field Section)'"
depends=$(field Depends)
# From dpkg-shlibdeps: libgtk-3-0 and libc6 (the program links them) and libsoup-3.0-0 (only
# the application library does, so it was found and read). The rest are run-time needs that no
# ELF header names.
for dep in libgtk-3-0 libc6 libsoup-3.0-0 pkexec iproute2 glib-networking; do
  [[ ",$depends," =~ [,\ ]$dep[\ ,\|] ]] || fail "Depends lacks $dep: $depends"
done
[[ $depends == *quenmarrow* ]] && fail "Depends names the package's own library: $depends"

# "-rwxr-xr-x root/root 123 2024-01-01 00:00 ./opt/..." -> "mode owner path"
dpkg-deb -c "$deb" | awk '{ p = $6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print $1, $2, p }' \
  >"$work/deb.list"
awk '$2 != "root/root"' "$work/deb.list" | grep . && fail "entries of the deb not owned by root/root"
awk '$1 !~ /^l/ && $1 ~ /^.....w|^........w/' "$work/deb.list" | grep . && fail "entries of the deb writable by group or others"
awk '$1 !~ /^d/ { print $1, $3 }' "$work/deb.list" | sort >"$work/deb.files"

expect_entry() {  # mode path
  grep -qxF -- "$1 $2" "$work/deb.files" || fail "the deb has no '$1 $2'"
}
expect_entry -rwxr-xr-x $prefix/quenmarrow_vpn
expect_entry -rw-r--r-- $prefix/lib/libquenmarrow_app.so
expect_entry -rwxr-xr-x $prefix/helpers/tunnel_helper
expect_entry -rwxr-xr-x $prefix/helpers/install_service
expect_entry -rw-r--r-- $prefix/data/assets/icon.png
expect_entry -rw-r--r-- $prefix/data/assets/icon_gray.png
expect_entry -rw-r--r-- /usr/share/applications/quenmarrow-vpn.desktop
expect_entry -rw-r--r-- /usr/share/icons/hicolor/256x256/apps/quenmarrow-vpn.png
expect_entry -rw-r--r-- "$policy"
expect_entry -rw-r--r-- "/usr/share/polkit-1/actions/$vendor.vpn.bootservice.policy"
expect_entry -rw-r--r-- "/usr/share/polkit-1/rules.d/50-$vendor.vpn.bootservice.rules"
# the command line: on PATH, completed by bash, with its manual page
expect_entry lrwxrwxrwx /usr/bin/quenmarrow-vpn
expect_entry -rw-r--r-- /usr/share/bash-completion/completions/quenmarrow-vpn
expect_entry -rw-r--r-- /usr/share/man/man1/quenmarrow-vpn.1.gz
# The whole listing first: grep -q ends the pipe early, and dpkg-deb's tar then dies of SIGPIPE.
listing=$(dpkg-deb -c "$deb")
grep -qF -- "./usr/bin/quenmarrow-vpn -> $prefix/quenmarrow_vpn" <<<"$listing" ||
  fail "/usr/bin/quenmarrow-vpn does not lead to $prefix/quenmarrow_vpn"

# Errors fail; warnings are printed for the log. The one override the package ships is for /opt.
if ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors"
fi
grep -E '^[EW]:' "$work/lintian.log"

# --- the rpm: the same files, owners and modes --------------------------------------------------

rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE}\n' "$rpm_file" >"$work/rpm.nvr" 2>/dev/null
[ "$(cat "$work/rpm.nvr")" = "$name $version $build_number" ] || fail "rpm name/version/release: $(cat "$work/rpm.nvr")"
rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES}\n]' "$rpm_file" \
  2>/dev/null >"$work/rpm.list"
awk '$2 != "root/root"' "$work/rpm.list" | grep . && fail "entries of the rpm not owned by root/root"
awk '$1 !~ /^d/ { print $1, $3 }' "$work/rpm.list" | sort >"$work/rpm.files"
rpm -qpl "$rpm_file" 2>/dev/null | sort >"$work/rpm.qpl"
awk '{ print $2 }' "$work/rpm.files" | sort | comm -23 - "$work/rpm.qpl" | grep . && fail "rpm -qpl misses files"
if ! diff -u "$work/deb.files" "$work/rpm.files"; then
  fail "the rpm's files (+) differ from the deb's (-)"
fi
# Directories: the rpm owns its own tree, never the system's.
for d in /opt /usr/share/applications /usr/share/polkit-1/actions /usr/share/icons/hicolor; do
  grep -q " $d\$" "$work/rpm.list" && fail "the rpm claims the system directory $d"
done
grep -q "^d[^ ]* root/root $prefix\$" "$work/rpm.list" || fail "the rpm does not own $prefix"
requires=$(rpm -qp --requires "$rpm_file" 2>/dev/null)
for req in /usr/bin/pkexec /usr/sbin/ip glib-networking 'libgtk-3.so.0()(64bit)' 'libc.so.6()(64bit)' \
           'libsoup-3.0.so.0()(64bit)'; do
  grep -qxF "$req" <<<"$requires" || fail "rpm Requires lacks $req"
done
grep -q quenmarrow <<<"$requires" && fail "rpm requires the package's own library"
provides=$(rpm -qp --provides "$rpm_file" 2>/dev/null)
grep -q quenmarrow_app <<<"$provides" && fail "rpm provides the private library"

# --- install ----------------------------------------------------------------------------------

if ! dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1; then
  cat "$work/dpkg-i.log"
  echo "FAIL: dpkg -i"
  exit 1
fi
[ "$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name")" = "installed $version-$build_number" ] ||
  fail "dpkg reports '$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name")'"

# Every file of the package is on disk with the package's mode, owned by root.
while read -r mode path; do
  [ -f "$path" ] || { fail "$path is missing after dpkg -i"; continue; }
  [ "$(stat -c '%A %U:%G' "$path")" = "$mode root:root" ] || fail "$path is $(stat -c '%A %U:%G' "$path"), expected $mode root:root"
done <"$work/deb.files"

# pkexec runs the helpers as root for the active user without a password: nobody but root may
# be able to change them or any directory above them.
for p in $prefix/helpers/tunnel_helper $prefix/helpers/install_service; do
  d=$p
  while [ "$d" != / ]; do
    [ "$(stat -c %u "$d")" = 0 ] || fail "$d is not owned by root"
    [ $(( 0$(stat -c %a "$d") & 022 )) -eq 0 ] || [ -k "$d" ] || fail "$d is writable by group or others"
    d=$(dirname "$d")
  done
  [ -u "$p" ] || [ -g "$p" ] && fail "$p carries a set-id bit"
done
bad=$(find $prefix \( -not -user root -o -not -group root -o -perm /022 \) -print)
[ -z "$bad" ] || fail "under $prefix, not root's alone: $bad"

# The program finds its library beside itself, not in a build tree.
[[ $(readelf -d $prefix/quenmarrow_vpn) == *'Library runpath: [$ORIGIN/lib]'* ]] || fail "run path of the program is not \$ORIGIN/lib"
libs=$(ldd $prefix/quenmarrow_vpn)
grep -qF "libquenmarrow_app.so => $prefix/lib/libquenmarrow_app.so" <<<"$libs" ||
  fail "the program does not resolve its library in $prefix/lib: $(grep quenmarrow <<<"$libs")"
grep -q 'not found' <<<"$libs" && fail "unresolved libraries: $(grep 'not found' <<<"$libs")"

# The policy is byte for byte the document the client writes when it finds none.
cat >"$work/policy.expected" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <action id="$vendor.vpn.awgquick">
    <description>Управление VPN-туннелем Quenmarrow</description>
    <message>Приложению Quenmarrow VPN нужны права для управления сетевым туннелем</message>
    <icon_name>network-vpn</icon_name>
    <defaults>
      <allow_any>no</allow_any>
      <allow_inactive>no</allow_inactive>
      <allow_active>yes</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.exec.path">$prefix/helpers/tunnel_helper</annotate>
    <annotate key="org.freedesktop.policykit.exec.allow_gui">true</annotate>
  </action>
</policyconfig>
EOF
cmp -s "$policy" "$work/policy.expected" || { diff -u "$work/policy.expected" "$policy"; fail "$policy differs"; }

desktop=/usr/share/applications/quenmarrow-vpn.desktop
for line in "Name=Quenmarrow VPN" "Exec=$prefix/quenmarrow_vpn" "Icon=quenmarrow-vpn" \
            "Categories=Network;" "Terminal=false" "Type=Application"; do
  grep -qxF "$line" "$desktop" || fail "$desktop lacks '$line'"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
fi
wm_class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[ -n "$wm_class" ] || fail "$desktop has no StartupWMClass"

# --- start the installed program --------------------------------------------------------------
#
# As an ordinary user with a home, runtime directory and session bus of its own, until its
# first frame: the program and every file it loads must be usable by a desktop user.
user=nobody
if ! setpriv --reuid=$user --regid=$(id -g $user) --clear-groups xdpyinfo >/dev/null 2>&1; then
  echo "note: the display refuses $user; starting the program as root"
  user=root
fi
mkdir -p "$work/home" "$work/runtime"
chown "$user:$(id -gn $user)" "$work/home" "$work/runtime"
chmod 700 "$work/home" "$work/runtime"
if ! QM_RUN_AS=$user QM_WM_CLASS=$wm_class QM_HOME=$work/home QM_RUNTIME=$work/runtime QM_PROGRAM=$prefix/quenmarrow_vpn \
     python3 - <<'EOF'
import os, select, signal, subprocess, sys, time, pwd

program = os.environ["QM_PROGRAM"]
user = pwd.getpwnam(os.environ["QM_RUN_AS"])
ready_r, ready_w = os.pipe()
env = {
    "PATH": "/usr/bin:/bin",
    "HOME": os.environ["QM_HOME"],
    "XDG_RUNTIME_DIR": os.environ["QM_RUNTIME"],
    "XDG_CONFIG_HOME": os.environ["QM_HOME"] + "/.config",
    "DISPLAY": os.environ["DISPLAY"],
    "GDK_BACKEND": "x11",
    "NO_AT_BRIDGE": "1",
    "GSETTINGS_BACKEND": "memory",
    "LC_ALL": "C.UTF-8",
    # nothing this test starts may reach a real control server
    "QUENMARROW_API_URL": "http://127.0.0.1:9/api/v1",
    "QUENMARROW_READY_FD": str(ready_w),
}
cmd = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups",
       "dbus-run-session", "--", program]
proc = subprocess.Popen(cmd, env=env, pass_fds=(ready_w,), cwd=os.environ["QM_HOME"],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
os.close(ready_w)

def descendants(pid):
    out = []
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(k) for k in f.read().split()]
    except OSError:
        return out
    for k in kids:
        out.append(k)
        out += descendants(k)
    return out

def program_pid():
    for pid in [proc.pid] + descendants(proc.pid):
        try:
            if os.readlink("/proc/%d/exe" % pid) == program:
                return pid
        except OSError:
            pass
    return None

def wm_class_matches(xid):
    # the desktop entry's StartupWMClass is what docks match the window's WM_CLASS against
    want = os.environ["QM_WM_CLASS"]
    prop = subprocess.run(["xprop", "-id", str(xid), "WM_CLASS"], capture_output=True, text=True).stdout
    names = [n.strip().strip('"') for n in prop.partition("=")[2].split(",")]
    if want in names:
        return True
    print("FAIL: the window's WM_CLASS is %r; the desktop entry says StartupWMClass=%s" % (prop.strip(), want))
    return False

ok = False
text = b""
deadline = time.monotonic() + 90
while time.monotonic() < deadline and b"\n" not in text:
    r, _, _ = select.select([ready_r], [], [], 0.5)
    if r:
        chunk = os.read(ready_r, 256)
        if not chunk:
            break
        text += chunk
    elif proc.poll() is not None:
        break
line = text.decode(errors="replace").strip()
if line.startswith("first-frame ") and int(line.split()[1]) != 0:
    pid = program_pid()
    maps = open("/proc/%d/maps" % pid).read() if pid else ""
    if pid is None:
        print("FAIL: first frame reported, but no process runs %s" % program)
    elif os.path.dirname(program) + "/lib/libquenmarrow_app.so" not in maps:
        print("FAIL: the running program did not load %s/lib/libquenmarrow_app.so" % os.path.dirname(program))
    elif not wm_class_matches(int(line.split()[1])):
        pass
    else:
        print("first frame from the installed program (pid %d): %s" % (pid, line))
        ok = True
else:
    print("FAIL: no first frame within 90 s (got %r, exit %r)" % (line, proc.poll()))

try:
    os.killpg(proc.pid, signal.SIGTERM)
except ProcessLookupError:
    pass
try:
    out, _ = proc.communicate(timeout=15)
except subprocess.TimeoutExpired:
    os.killpg(proc.pid, signal.SIGKILL)
    out, _ = proc.communicate()
if not ok and out:
    sys.stdout.write(out.decode(errors="replace")[-4000:])
sys.exit(0 if ok else 1)
EOF
then
  fail "the installed program did not reach its first frame"
fi

# --- remove -----------------------------------------------------------------------------------

if ! dpkg -r "$name" >"$work/dpkg-r.log" 2>&1; then
  cat "$work/dpkg-r.log"
  fail "dpkg -r"
fi
[ -e "$prefix" ] && fail "left after dpkg -r: $(find "$prefix" | head -20)"
while read -r mode path; do
  [ -e "$path" ] && fail "left after dpkg -r: $path"
done <"$work/deb.files"

[ "$failed" -ne 0 ] || echo "installed, checked, started and removed $(basename "$deb"); rpm matches"
e2e_finish
