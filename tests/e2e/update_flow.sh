#!/bin/bash
# The whole self-update path with the real program, the real package manager and real TLS:
#  - the build directory's client is packed and installed with dpkg, and runs from /opt;
#  - a second build of the same sources with a higher version is packed into a .deb, which a
#    local HTTPS server (a certificate from a CA made here, trusted for this test only) serves;
#  - the local control server offers that version and address at /app-version;
#  - the update dialog opens, "Установить" downloads with progress, a pkexec stand-in runs
#    `dpkg -i` as this (root) user, and "Перезапустить" brings up the new version, which reports
#    the new version from its package information.
# Also: a refused authorisation (the stand-in exits 126, nothing on stderr) shows
# "Ошибка: Exception: exit 126", and a .tar.gz package shows the not-supported text.
#
# The test CA is trusted only inside a private mount namespace, where the system's CA bundle is
# replaced by a copy with the CA added; the machine's trust store is never changed. TLS
# verification stays on throughout.
#
# With QM_SCREENSHOTS=DIR the dialog's phases are saved there.
# Usage: update_flow.sh BUILD_DIR   (exit 77: cannot run here)
source "$(dirname "$0")/lib/harness.sh"
e2e_init update_flow "${1:-}" --atspi

[ "$(id -u)" -eq 0 ] || skip "needs root: it installs and removes a system package"
for p in cmake cpack ninja dpkg dpkg-deb dpkg-query openssl python3 flock unshare mount xprop xwininfo openbox; do
  command -v "$p" >/dev/null || skip "$p is not installed (tools/install-deps.sh)"
done
[ -f "$build/CPackConfig.cmake" ] || { echo "FAIL: $build has no CPackConfig.cmake"; exit 1; }
bundle=/etc/ssl/certs/ca-certificates.crt
[ -f "$bundle" ] || skip "no system CA bundle at $bundle"

# A private mount namespace first: the CA bundle is replaced inside it only. Everything the
# test starts (the program, the package manager) lives in it and sees the same files otherwise.
if [ -z "${QM_UPDATE_FLOW_NS:-}" ]; then
  unshare --mount --propagation private true 2>/dev/null || skip "cannot make a private mount namespace here"
  QM_UPDATE_FLOW_NS=1 exec unshare --mount --propagation private bash "$0" "$build"
fi
e2e_display

name=quenmarrow-vpn
prefix=/opt/quenmarrow_vpn
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
old_version=$(cache_value QM_VERSION)
old_build_number=$(cache_value QM_BUILD_NUMBER)
# The next patch release: 1.0.0 -> 1.0.1 (only the first three numbers count for the client).
new_version=$(python3 -c 'import sys
p = (sys.argv[1].split("+")[0].split(".") + ["0", "0", "0"])[:3]
p = [int(x) if x.isdigit() else 0 for x in p]
p[2] += 1
print(".".join(map(str, p)))' "$old_version")
new_build_number=$((${old_build_number%%[!0-9]*} + 1))

vendor=$(cache_value QM_VENDOR_PREFIX)
policy=/usr/share/polkit-1/actions/$vendor.vpn.policy
source "$src/tests/e2e/lib/package_slot.sh"
claim_package_slot

e2e_workdir
save_policy
cleanup() {
  # The restarted program is nobody's child here: find it by its runtime directory.
  local p
  for p in $(program_pids); do kill "$p" 2>/dev/null; done
  release_package
}
e2e_at_exit cleanup

# Processes of the installed program started by this test (they carry its runtime directory).
program_pids() {
  local d
  for d in /proc/[0-9]*; do
    [ "$(readlink "$d/exe" 2>/dev/null)" = "$prefix/quenmarrow_vpn" ] || continue
    tr '\0' '\n' <"$d/environ" 2>/dev/null | grep -q "^XDG_RUNTIME_DIR=$work/" && echo "${d#/proc/}"
  done
}

# ---- the two packages ------------------------------------------------------------------------

mkdir -p "$work/old" "$work/files"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/old" >"$work/cpack-old.log" 2>&1; then
  cat "$work/cpack-old.log"; echo "FAIL: cpack of the build directory"; exit 1
fi
old_deb=$(ls "$work"/old/*.deb | head -1)

# The same sources built again with the next version: the real client, as a release would be.
echo "building $new_version (build $new_build_number) for the update ..."
if ! cmake -S "$src" -B "$work/build-new" -G Ninja -DCMAKE_BUILD_TYPE= -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF \
    -DQM_VERSION="$new_version" -DQM_BUILD_NUMBER="$new_build_number" -DQM_VENDOR_PREFIX="$vendor" \
    -DQM_APPLICATION_ID="$(cache_value QM_APPLICATION_ID)" -DQM_API_URL="$(cache_value QM_API_URL)" \
    -DQM_PORTAL_URL="$(cache_value QM_PORTAL_URL)" >"$work/build-new.log" 2>&1 ||
  ! cmake --build "$work/build-new" >>"$work/build-new.log" 2>&1 ||
  ! cpack --config "$work/build-new/CPackConfig.cmake" -G DEB -B "$work/new" >>"$work/build-new.log" 2>&1; then
  tail -40 "$work/build-new.log"; echo "FAIL: building the new version"; exit 1
fi
new_deb=$(ls "$work"/new/*.deb | head -1)
[ "$(dpkg-deb -f "$new_deb" Version)" = "$new_version-$new_build_number" ] ||
  { echo "FAIL: the new package says version $(dpkg-deb -f "$new_deb" Version)"; exit 1; }
cp "$new_deb" "$work/files/$name-$new_version.deb"
# Any archive will do: the client must refuse to install it.
tar -czf "$work/files/$name-$new_version.tar.gz" -C "$work/old" "$(basename "$old_deb")"

dpkg -i "$old_deb" >"$work/dpkg-old.log" 2>&1 || { cat "$work/dpkg-old.log"; echo "FAIL: dpkg -i of the old package"; exit 1; }
echo "installed $(dpkg-query -W -f='${Version}' "$name"); update to $new_version-$new_build_number"

# ---- TLS: a CA of this test, trusted inside this namespace only ------------------------------

ssl() { openssl "$@" >>"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; echo "FAIL: openssl $1"; exit 1; }; }
ssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Quenmarrow update test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$work/ca.key" -out "$work/ca.pem"
ssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr"
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$work/server.ext"
ssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/server.ext" -out "$work/server.pem"
cat "$bundle" "$work/ca.pem" >"$work/bundle.crt"
mount --bind "$work/bundle.crt" "$bundle" || skip "cannot bind-mount over $bundle"

# ---- the servers -----------------------------------------------------------------------------

app_server --tls-cert "$work/server.pem" --tls-key "$work/server.key" --files "$work/files"
files=${server_api%/api/v1}/files
deb_url=$files/$name-$new_version.deb
tar_url=$files/$name-$new_version.tar.gz
printf '{"app_version": {"linux": {"version": "%s", "deb": "%s", "url": "%s"}}}\n' \
  "$new_version" "$deb_url" "$tar_url" >"$work/data.json"
app_server --data "$work/data.json"
app_api=$server_api
# How many times the version was asked for since the start.
version_checks() {
  app_control requests | python3 -c 'import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["path"] == "/api/v1/app-version"))'
}

# A desktop with a window manager, as users have.
e2e_start_wm

# pkexec stand-in: as the authentication agent would after the user's answer in $work/answer:
# "refuse" ends with 126 and says nothing; "allow" runs the command as this (root) user.
mkdir -p "$work/bin"
cat >"$work/bin/pkexec" <<EOF
#!/bin/bash
printf '%s\n' "\$*" >>"$work/pkexec.log"
[ "\$(cat "$work/answer")" = allow ] || exit 126
exec "\$@"
EOF
chmod +x "$work/bin/pkexec"

# ---- driving the program ---------------------------------------------------------------------

# The installed program, signed in (a stored token), with its own folders and TMPDIR.
app_program=$prefix/quenmarrow_vpn app_bin=$work/bin app_cwd=/
start_app() {
  local run=$1
  mkdir -p "$work/$run-tmp" "$work/$run-config/quenmarrow_vpn"
  chmod 700 "$work/$run-config" "$work/$run-config/quenmarrow_vpn"
  printf '{"api_token": "demo-token-0d5c1f7a9e3b4d61"}\n' >"$work/$run-config/quenmarrow_vpn/preferences.json"
  chmod 600 "$work/$run-config/quenmarrow_vpn/preferences.json"
  app_env=(TMPDIR="$work/$run-tmp")
  app_start "$run"
}
# Every report line of the dialog so far, from line `from` on, as JSON lines.
dialog_reports() {
  tail -n +"$((${1:-0} + 1))" "$app_state" | grep '"dialog"'
}
press() { app_press "push button" "$1"; }
shot() {
  [ -n "${QM_SCREENSHOTS:-}" ] || return 0
  local dialog
  dialog=$(app_wait --dialog 's["shown"]' 2 | python3 -c 'import json, sys; print(json.load(sys.stdin)["xid"])')
  app_shot "update-flow-$1" "$dialog"
  app_shot "update-flow-$1-screen" root
}
# The offer: the dialog opens by itself once the home screen is up.
expect_offer() {
  local line
  line=$(app_wait --dialog 's["shown"] and s["phase"] == "idle"' 30) || { fail "$1: the update dialog did not open"; return 1; }
  python3 - "$line" "$new_version" <<'PY' || fail "$1: the offer is wrong: $line"
import json, sys
s = json.loads(sys.argv[1])
assert s["title"] == "Доступно обновление", s
assert s["body"] == "Вышла версия %s. Установить?" % sys.argv[2], s
assert [(b["label"], b["primary"]) for b in s["buttons"]] == [("Позже", False), ("Установить", True)], s
PY
  # Over the main window, as a dialog of it should be, not somewhere beside it.
  local dialog_xid
  dialog_xid=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["xid"])' "$line")
  python3 - "$(app_geometry "$app_xid")" "$(app_geometry "$dialog_xid")" <<'PY' || fail "$1: the dialog is not over the main window"
import sys
mx, my, mw, mh = map(int, sys.argv[1].split())
dx, dy, dw, dh = map(int, sys.argv[2].split())
assert mx <= dx and dx + dw <= mx + mw and my <= dy and dy + dh <= my + mh, (sys.argv[1], sys.argv[2])
assert abs((mx + mw / 2) - (dx + dw / 2)) <= 2, "not centred across: %s %s" % (sys.argv[1], sys.argv[2])
PY
}
downloads() { ls "$work/$1-tmp" 2>/dev/null | grep '^quenmarrow-update-' ; }

# ---- 1. the user refuses the authorisation ---------------------------------------------------
echo refuse >"$work/answer"
if start_app refused && expect_offer refused; then
  shot update-idle
  press "Установить"
  if line=$(app_wait --dialog 's["phase"] == "error"' 60); then
    python3 - "$line" <<'PY' || fail "refused: wrong error: $line"
import json, sys
s = json.loads(sys.argv[1])
assert s["body"] == "Ошибка: Exception: exit 126" and s["body_red"], s
assert [(b["label"], b["primary"]) for b in s["buttons"]] == [("Закрыть", False), ("Повторить", False)], s
PY
    shot update-error
    file=$(downloads refused)
    [[ $file == quenmarrow-update-*.deb ]] || fail "refused: downloaded '$file'"
    cmp -s "$work/refused-tmp/$file" "$new_deb" || fail "refused: the download differs from the package"
    grep -qxF "dpkg -i $work/refused-tmp/$file" "$work/pkexec.log" || fail "refused: pkexec got: $(cat "$work/pkexec.log")"
    [ "$(dpkg-query -W -f='${Version}' "$name")" = "$old_version-$old_build_number" ] || fail "refused: the package changed"
    press "Закрыть"
    app_wait --dialog 'not s["shown"]' 10 >/dev/null || fail "refused: \"Закрыть\" did not close the dialog"
    # The window has its focus back; the offer stays closed.
    sleep 2
    app_wait --dialog 'not s["shown"]' 1 >/dev/null || fail "refused: the offer came back after \"Закрыть\""
  else
    fail "refused: no error shown"
  fi
  app_stop
fi

# ---- 2. a package of a kind the client cannot install ----------------------------------------
# The answer names only a .tar.gz: on this dpkg machine it falls through to "url".
app_control scenario "$(printf '{"method": "GET", "path": "/app-version", "status": 200, "body": {"linux": {"version": "%s", "url": "%s"}}}' \
  "$new_version" "$tar_url")" >/dev/null
: >"$work/pkexec.log"
if start_app targz && expect_offer targz; then
  press "Установить"
  if line=$(app_wait --dialog 's["phase"] == "error"' 60); then
    [ "$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["body"])' "$line")" = \
      "Ошибка: Exception: auto-install not supported on this platform" ] || fail "targz: wrong error: $line"
    [[ $(downloads targz) == quenmarrow-update-*.tar.gz ]] || fail "targz: downloaded '$(downloads targz)'"
    [ -s "$work/pkexec.log" ] && fail "targz: pkexec was run: $(cat "$work/pkexec.log")"
  else
    fail "targz: no error shown"
  fi
  app_stop
fi
app_control reset {} >/dev/null

# ---- 3. the update installed for real, and the restart --------------------------------------
echo allow >"$work/answer"
if start_app real && expect_offer real; then
  mark=$(wc -l <"$app_state")
  press "Установить"
  if line=$(app_wait --dialog 's["phase"] == "done"' 300 "$mark"); then
    python3 - "$line" <<'PY' || fail "real: the done phase is wrong: $line"
import json, sys
s = json.loads(sys.argv[1])
assert s["body"] == "Обновление установлено. Перезапустить приложение?" and not s["body_red"], s
assert [(b["label"], b["primary"]) for b in s["buttons"]] == [("Позже", False), ("Перезапустить", True)], s
PY
    shot update-done
    # What the user saw on the way: the bar running until the first report at "0%", then
    # real progress, then the installation with no way to close the dialog.
    dialog_reports "$mark" | python3 -c '
import json, sys
seen = [json.loads(l) for l in sys.stdin]
phases = []
for s in seen:
    if not phases or phases[-1] != s["phase"]:
        phases.append(s["phase"])
assert phases == ["downloading", "installing", "done"], phases
down = [s for s in seen if s["phase"] == "downloading"]
assert down[0]["percent"] == "0%" and down[0]["bar"] == "running", down[0]
assert all([b["label"] for b in s["buttons"]] == ["Отмена"] for s in down), down
values = [s["bar"] for s in down if isinstance(s["bar"], float)]
assert any(0 < v < 1 for v in values), "no progress between 0 and 1: %s" % values
assert values == sorted(values), "progress went backwards"
middle = [s["percent"] for s in down if isinstance(s["bar"], float) and 0 < s["bar"] < 1]
assert all(p.endswith("%") and 0 <= int(p[:-1]) <= 100 for p in middle), middle
inst = [s for s in seen if s["phase"] == "installing"]
assert all(s["buttons"] == [] and s["bar"] == "running" for s in inst), inst
assert inst[0]["body"] == "Установка… Подтвердите в диалоге системы.", inst[0]
print("progress reports:", len(values), "percentages:", " ".join(middle[:3]), "...", middle[-1])
' || fail "real: the phases on the way were wrong"
    [ "$(dpkg-query -W -f='${Version}' "$name")" = "$new_version-$new_build_number" ] ||
      fail "real: installed version is $(dpkg-query -W -f='${Version}' "$name")"
    grep -q "^dpkg -i $work/real-tmp/quenmarrow-update-[0-9]*\.deb$" "$work/pkexec.log" ||
      fail "real: pkexec got: $(cat "$work/pkexec.log")"

    checks_before=$(version_checks)
    mark=$(wc -l <"$app_state")
    old_pid=$app_pid
    press "Перезапустить"
    # The old process ends with 0 ...
    wait "$app_pid"
    status=$?
    [ "$status" -eq 0 ] || fail "real: the old process ended with $status"
    # ... and the new one shows its window and reports the new version.
    for _ in $(seq 150); do [ "$(grep -c '^first-frame ' "$app_ready")" -ge 2 ] && break; sleep 0.1; done
    [ "$(grep -c '^first-frame ' "$app_ready")" -ge 2 ] || fail "real: the restarted program showed no window"
    if line=$(app_wait --home 'not s["loading"] and len(s["servers"]) == 4' 30 "$mark"); then
      reported=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["version"])' "$line")
      [ "$reported" = "$new_version" ] || fail "real: the restarted program says it is version '$reported'"
    else
      fail "real: the restarted program's home screen never came up"
    fi
    new_pid=$(program_pids)
    if [ -n "$new_pid" ] && [ "$new_pid" != "$old_pid" ] && [ "$(echo "$new_pid" | wc -l)" -eq 1 ]; then
      [ "$(tr '\0' ' ' <"/proc/$new_pid/cmdline")" = "$prefix/quenmarrow_vpn " ] ||
        fail "real: the restarted program's arguments: $(tr '\0' ' ' <"/proc/$new_pid/cmdline")"
      grep -q "$prefix/lib/libquenmarrow_app.so (deleted)" "/proc/$new_pid/maps" &&
        fail "real: the restarted program runs the old library"
    else
      fail "real: expected one new process, found '$new_pid' (old was $old_pid)"
    fi
    # The new program asks again and, being current, offers nothing.
    for _ in $(seq 100); do [ "$(version_checks)" -gt "$checks_before" ] && break; sleep 0.1; done
    [ "$(version_checks)" -gt "$checks_before" ] || fail "real: the restarted program never checked for updates"
    sleep 2
    # An offer opens at "idle"; the old program's dialog, still shown while it restarts, is at
    # "done" and may report again after the press.
    dialog_reports "$mark" | python3 -c '
import json, sys
sys.exit(0 if any(json.loads(l).get("shown") and json.loads(l).get("phase") == "idle" for l in sys.stdin) else 1)' &&
      fail "real: the restarted program offered its own version again"
  else
    fail "real: the installation never finished"
    tail -5 "$app_state"
  fi
  for p in $(program_pids); do kill "$p" 2>/dev/null; done
fi

echo "update flow: $old_version-$old_build_number -> $new_version-$new_build_number"
e2e_finish
