#!/usr/bin/env bash
# Screenshots of the tray icon's tooltip and menu with a real tray host (xfce4-panel's status
# tray) under a private X server and session bus:
#   tools/tray-screenshots.sh [BUILD_DIR] [OUT_DIR]
# writes OUT_DIR/tray-tooltip.png and OUT_DIR/tray-menu.png (default docs/screenshots).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build/debug}" && pwd)
out_dir=${2:-$root/docs/screenshots}
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)

if [ -z "${QM_TRAY_SHOT_INNER:-}" ]; then
  # The panel's settings daemon is started by the bus and takes the bus's environment: a
  # private home must be in place before the bus exists, or it reads and writes the real one.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
  export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
  mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  panel_conf="$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
  mkdir -p "$panel_conf"
  cat >"$panel_conf/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
XML
  export QM_TRAY_SHOT_INNER=1
  unset QM_IN_SESSION_BUS QM_KEEP_BUS DBUS_SESSION_BUS_ADDRESS
  "$root/tools/with-display.sh" "$0" "$build_dir" "$out_dir"
  exit $?
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

xfce4-panel --disable-wm-check >/dev/null 2>&1 &
pids+=($!)
gdbus wait --session --timeout 15 org.kde.StatusNotifierWatcher

"$build_dir/quenmarrow_vpn" >/dev/null 2>&1 &
app=$!
pids+=($app)
item="org.kde.StatusNotifierItem-$app-1"
for _ in $(seq 1 200); do
  gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems \
    2>/dev/null | grep -q "$item" && break
  sleep 0.05
done
sleep 1  # the panel draws the new icon

# The status tray sits at the right end of the 32-px panel along the top of the 1280-px screen.
icon_x=1266
icon_y=16
region=420x128+860+0

xdotool mousemove "$icon_x" "$icon_y"
sleep 2.5  # the tooltip appears after a hover delay
import -window root -crop "$region" +repage -resize 200% "$out_dir/tray-tooltip.png"

xdotool mousemove "$icon_x" $((icon_y + 2)) click 3
sleep 1
xdotool mousemove 1000 600  # keep the pointer off the menu: no item highlighted
sleep 0.5
import -window root -crop "$region" +repage -resize 200% "$out_dir/tray-menu.png"
xdotool key Escape
echo "wrote $out_dir/tray-tooltip.png and $out_dir/tray-menu.png"
