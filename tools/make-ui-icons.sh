#!/usr/bin/env bash
# Renders the icons the client draws (assets/ui/, built into the application library as a
# GResource under /quenmarrow/ui, see CMakeLists.txt) from the vector sources of the GNOME look
# they copy: the Adwaita icon theme and GTK's own Adwaita check mark. Run by hand when an icon,
# a size or a colour of the theme changes; the PNGs are committed, so neither a build nor the
# running program ever needs an SVG renderer.
#   tools/make-ui-icons.sh
# Needs rsvg-convert (librsvg2-bin), ImageMagick, gresource (libglib2.0-bin) and the
# adwaita-icon-theme package.
#
# Every picture is rendered from the vector at its exact pixel size, for 1x and for 2x, so
# nothing is scaled when drawn:
#  - icons/: named icons in the layout of the hicolor theme, in GTK's symbolic form (black,
#    with the shape in the alpha channel): GTK colours them with the widget's CSS colour, as
#    it does the theme's symbolic icons.
#  - theme/: the images of the theme's CSS (the check mark, the spinners), already in the
#    colour the CSS gives them: GTK 3 cannot recolour a picture chosen by scale (-gtk-scaled).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/assets/ui
adwaita=${ADWAITA_DIR:-/usr/share/icons/Adwaita}
gtk_lib=$(pkg-config --variable=libdir gtk+-3.0)/libgtk-3.so.0
for tool in rsvg-convert convert gresource; do
  command -v "$tool" >/dev/null || { echo "make-ui-icons: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# GTK draws its check mark from an SVG kept inside the library.
gresource extract "$gtk_lib" /org/gtk/libgtk/theme/Adwaita/assets/check-symbolic.svg >"$work/check-symbolic.svg"

# No time stamps and no other metadata: the same sources give the same bytes.
png_options=(-strip -define png:exclude-chunks=date,time,tIME)

# render SVG PIXELS OUTPUT COLOUR: the shape at PIXELS x PIXELS, in COLOUR ("symbolic": black).
render() {
  local svg=$1 px=$2 target=$3 colour=$4
  mkdir -p "$(dirname "$target")"
  rsvg-convert --width "$px" --height "$px" --keep-aspect-ratio "$svg" -o "$work/shape.png"
  [ "$colour" = symbolic ] && colour=black
  convert -size "${px}x${px}" "xc:$colour" \( "$work/shape.png" -alpha extract \) \
    -alpha off -compose CopyOpacity -composite "${png_options[@]}" "PNG32:$target"
}

# named icon SOURCE NAME SIZE CONTEXT
named_icon() {
  local svg=$1 name=$2 size=$3 context=$4
  render "$svg" "$size" "$out/icons/${size}x${size}/$context/$name.symbolic.png" symbolic
  render "$svg" "$((size * 2))" "$out/icons/${size}x${size}@2/$context/$name.symbolic.png" symbolic
}

# theme image SOURCE NAME SIZE COLOUR
theme_image() {
  local svg=$1 name=$2 size=$3 colour=$4
  render "$svg" "$size" "$out/theme/$name-$size.png" "$colour"
  render "$svg" "$((size * 2))" "$out/theme/$name-$size@2.png" "$colour"
}

rm -rf "$out"
# The top bars' buttons (16 px, GTK's button size) and the notices (24 px, its large toolbar size).
named_icon "$adwaita/scalable/emblems/emblem-system-symbolic.svg" quenmarrow-settings-symbolic 16 actions
named_icon "$adwaita/scalable/actions/go-previous-symbolic.svg" quenmarrow-back-symbolic 16 actions
named_icon "$adwaita/scalable/ui/pan-down-symbolic.svg" quenmarrow-pan-down-symbolic 16 actions
# The rows of the applications that go around the tunnel: add one, take one off the list.
named_icon "$adwaita/scalable/actions/list-add-symbolic.svg" quenmarrow-add-symbolic 16 actions
named_icon "$adwaita/scalable/ui/window-close-symbolic.svg" quenmarrow-remove-symbolic 16 actions
named_icon "$adwaita/scalable/status/dialog-information-symbolic.svg" quenmarrow-information-symbolic 24 status
named_icon "$adwaita/scalable/status/dialog-warning-symbolic.svg" quenmarrow-warning-symbolic 24 status

# The colours are those of platform/ui/theme.cc: the check mark on the accent, the spinners in
# the accent (the splash, the home screen's server list) and in white (inside a blue button).
theme_image "$work/check-symbolic.svg" check 14 '#FFFFFF'
spinner=$adwaita/scalable-up-to-32/status/process-working-symbolic.svg
theme_image "$spinner" spinner-accent 36 '#3B82F6'
theme_image "$spinner" spinner-accent 28 '#3B82F6'
theme_image "$spinner" spinner-white 24 '#FFFFFF'

find "$out" -type f -name '*.png' | sort | sed "s|^$root/||"
