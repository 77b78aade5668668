#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run, test, benchmark and package.
# Idempotent: packages already present are skipped, so a second run costs one dpkg query.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  libgtkmm-3.0-dev libsoup-3.0-dev glib-networking nlohmann-json3-dev
  libsecret-1-dev libdbusmenu-glib-dev
  # tests
  googletest libgtest-dev libgmock-dev xvfb xauth x11-utils xdotool wmctrl openbox
  imagemagick dbus dbus-daemon dbus-bin libglib2.0-bin python3 python3-gi python3-xlib
  gnome-keyring libsecret-tools openssl ca-certificates procps psmisc
  # the accessibility bus and an AT-SPI client (Debian's python3), as a screen reader uses them
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  # the boot installer's polkit rule is JavaScript: run as polkitd would, with node
  nodejs
  # a real tunnel in network namespaces
  iproute2 wireguard-tools wireguard-go nftables iputils-ping
  # fuzzing: clang with libFuzzer and the sanitizer runtimes, llvm-symbolizer for reports
  clang-14 libclang-rt-14-dev llvm-14
  # benchmarks
  libbenchmark-dev hyperfine
  # packaging and its checks; pkexec is also what the installed package depends on
  dpkg-dev fakeroot file rpm lintian systemd desktop-file-utils pkexec
  # the manual page of the command line, made from its --help
  help2man
  # screenshots of the tray with a real host
  xfce4-panel
)

# Fetched, never installed here: the end-to-end lab installs them into a throwaway overlay
# (tests/e2e/lib/lab.sh). Either would take over this machine's /etc/resolv.conf.
# systemd-resolved must match the installed systemd version exactly.
lab_debs_dir=${QM_TEST_DEBS:-/var/cache/quenmarrow_vpn-tests}
lab_debs=(openresolv systemd-resolved)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The .deb of each lab package is in the cache, of the version this machine needs.
lab_debs_missing() {
  local name version
  for name in "${lab_debs[@]}"; do
    version=
    [ "$name" = systemd-resolved ] && version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null)
    compgen -G "$lab_debs_dir/${name}_${version//:/%3a}*.deb" >/dev/null || echo "$name${version:+=$version}"
  done
}

if [ ${#missing[@]} -eq 0 ] && [ -z "$(lab_debs_missing)" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} $(lab_debs_missing | tr '\n' ' ');" \
    "run as root (or with sudo) to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  # --no-install-recommends: wireguard-tools would otherwise pull a kernel image
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
mkdir -p "$lab_debs_dir"
for deb in $(lab_debs_missing); do
  # As root: the cache is root's, not apt's download user's. A version the archive no longer
  # has only makes that scenario skip, with this reason.
  (cd "$lab_debs_dir" && apt-get download -qq -o APT::Sandbox::User=root "$deb") ||
    echo "install-deps: cannot fetch $deb for the end-to-end lab; its scenario will skip" >&2
done
