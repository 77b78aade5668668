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
  # screenshots of the tray with a real host
  xfce4-panel
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root (or with sudo) to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# --no-install-recommends: wireguard-tools would otherwise pull a kernel image
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
