# Sourced by the end-to-end tests that install the client's package on this machine, after
# lib/harness.sh (skip). Expects: name (the package), prefix (/opt/...), policy (the polkit
# action file the package installs), work (the test's scratch directory, for claim only after
# it exists).

# One such test at a time, and never over a real installation: skips otherwise. The lock is
# descriptor 9 for the rest of the test; anything the test starts in the background must not
# keep it (start it with 9>&-).
claim_package_slot() {
  exec 9>/run/lock/quenmarrow_package_install.lock
  flock -w 900 9 || skip "another package test holds /run/lock/quenmarrow_package_install.lock"
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null)
  if [ -n "$state" ] && [ "$state" != not-installed ]; then
    skip "$name is installed on this machine ($state); not replacing it"
  fi
  [ -e "$prefix" ] && skip "$prefix exists and belongs to no package; not touching it"
}

# A policy file installed earlier by the client itself (not by a package) is put back by
# release_package.
save_policy() {
  policy_backup=
  if [ -e "$policy" ]; then
    policy_backup=$work/policy.orig
    cp -a "$policy" "$policy_backup"
  fi
}

# Leaves the machine as claim_package_slot found it.
release_package() {
  local st
  st=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null)
  if [ -n "$st" ] && [ "$st" != not-installed ]; then
    dpkg --purge "$name" >/dev/null 2>&1 || echo "cleanup: dpkg --purge $name failed"
  fi
  [ -e "$prefix" ] && rm -rf "$prefix"
  if [ -n "${policy_backup:-}" ]; then
    cp -a "$policy_backup" "$policy"
  fi
}
