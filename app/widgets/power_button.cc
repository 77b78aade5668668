#include "app/widgets/power_button.h"

#include <cmath>

#include "platform/ui/accessibility.h"

namespace qm::app {
namespace {
constexpr int kSize = 150;
// The focus ring lies around the circle, which fills the button: room for it beyond the edge.
constexpr int kFocusRoom = 8;
struct Rgb {
  double r, g, b;
};
constexpr Rgb kBlue{0x3B / 255.0, 0x82 / 255.0, 0xF6 / 255.0};
constexpr Rgb kGreen{0x4C / 255.0, 0xAF / 255.0, 0x50 / 255.0};
constexpr Rgb kSurface{0x1A / 255.0, 0x20 / 255.0, 0x29 / 255.0};
}  // namespace

PowerButton::PowerButton() {
  set_name("power-button");
  set_size_request(kSize, kSize);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  get_style_context()->add_class("qm-power");
  set_tooltip_text("");
}

void PowerButton::setSpoken(const std::string& action, const std::string& state) {
  a11y::setName(*this, action);
  a11y::setDescription(*this, state);
}

void PowerButton::setConnected(bool connected) {
  if (_connected == connected) return;
  _connected = connected;
  queue_draw();
}

void PowerButton::setEnabled(bool enabled) {
  set_sensitive(enabled);
  set_opacity(enabled ? 1.0 : 0.4);
}

void PowerButton::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Button::on_size_allocate(allocation);
  Gtk::Allocation clip = allocation;
  clip.set_x(allocation.get_x() - kFocusRoom);
  clip.set_y(allocation.get_y() - kFocusRoom);
  clip.set_width(allocation.get_width() + 2 * kFocusRoom);
  clip.set_height(allocation.get_height() + 2 * kFocusRoom);
  set_clip(clip);
}

bool PowerButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width();
  const double h = get_allocated_height();
  const double cx = w / 2, cy = h / 2;
  const double radius = std::min(w, h) / 2 - 4;
  const Rgb accent = _connected ? kGreen : kBlue;

  // Fill: a light tint of green when connected, the dark surface otherwise.
  cr->arc(cx, cy, radius, 0, 2 * M_PI);
  if (_connected)
    cr->set_source_rgba(accent.r, accent.g, accent.b, 0.18);
  else
    cr->set_source_rgb(kSurface.r, kSurface.g, kSurface.b);
  cr->fill_preserve();
  cr->set_line_width(4);
  cr->set_source_rgb(accent.r, accent.g, accent.b);
  cr->stroke();

  // The power symbol: an open ring and a stroke through its gap.
  const double iconR = radius * 0.36;
  cr->set_line_width(7);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  const double gap = 0.32 * M_PI;
  cr->arc(cx, cy + 4, iconR, -M_PI / 2 + gap, 3 * M_PI / 2 - gap);
  cr->stroke();
  cr->move_to(cx, cy + 4 - iconR - 8);
  cr->line_to(cx, cy + 4 - iconR * 0.15);
  cr->stroke();

  // The button draws itself, so it draws its focus too: the theme's ring around the circle,
  // only once the keyboard has been used (as every GTK control does).
  if (has_visible_focus()) {
    const double side = 2 * radius;
    gtk_render_focus(get_style_context()->gobj(), cr->cobj(), cx - radius, cy - radius, side, side);
  }
  return true;
}

}  // namespace qm::app
