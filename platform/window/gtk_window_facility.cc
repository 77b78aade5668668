#include "platform/window/gtk_window_facility.h"

#include <algorithm>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace qm {

GtkWindowFacility::GtkWindowFacility(Gtk::Window& window, ViewHost* view) : window_(window), view_(view) {
  deleteConn_ = window_.signal_delete_event().connect(sigc::mem_fun(*this, &GtkWindowFacility::onDelete), false);
  focusConn_ = window_.signal_focus_in_event().connect(sigc::mem_fun(*this, &GtkWindowFacility::onFocusIn), false);
}

GtkWindowFacility::~GtkWindowFacility() {
  deleteConn_.disconnect();
  focusConn_.disconnect();
}

Task<void> GtkWindowFacility::ensureInitialized() { co_return; }

Task<void> GtkWindowFacility::waitUntilReadyToShow(WindowOptions o) {
  window_.set_decorated(o.normalTitleBar);
  if (o.width > 0 && o.height > 0) {
    window_.set_default_size(o.width, o.height);
    window_.resize(o.width, o.height);
  }
  if (o.center) window_.set_position(Gtk::WIN_POS_CENTER);
  if (o.minWidth > 0 && o.minHeight > 0) {
    // On the content, not the window: a header bar then does not eat into the minimum.
    if (auto* child = window_.get_child())
      child->set_size_request(o.minWidth, o.minHeight);
    else
      window_.set_size_request(o.minWidth, o.minHeight);
  }
  if (!o.title.empty()) {
    window_.set_title(o.title);
    if (auto* bar = dynamic_cast<Gtk::HeaderBar*>(window_.get_titlebar())) bar->set_title(o.title);
  }
  co_return;
}

void GtkWindowFacility::presentNow() {
  window_.show();
  guint32 ts = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // Some window managers ignore a present() without a real timestamp while another window
  // has the focus.
  auto gdkWin = window_.get_window();
  if (gdkWin && GDK_IS_X11_WINDOW(gdkWin->gobj())) ts = gdk_x11_get_server_time(gdkWin->gobj());
#endif
  window_.present(ts);
}

bool GtkWindowFacility::deferUntilContent(bool focus) {
  if (!view_ || view_->hasContent()) return false;
  // The window appears only with the application's content in it, never empty: a "focus"
  // from a second start may come before the first screen is in place.
  focusPending_ = focusPending_ || focus;
  if (!showPending_) {
    showPending_ = true;
    view_->whenContentReady([this] {
      showPending_ = false;
      window_.show();
      if (focusPending_) {
        focusPending_ = false;
        presentNow();
      }
    });
  }
  return true;
}

Task<void> GtkWindowFacility::show() {
  if (deferUntilContent(false)) co_return;
  window_.deiconify();
  window_.show();
  co_return;
}

Task<void> GtkWindowFacility::hide() {
  window_.hide();
  co_return;
}

Task<void> GtkWindowFacility::focus() {
  if (deferUntilContent(true)) co_return;
  window_.deiconify();
  presentNow();
  co_return;
}

Task<void> GtkWindowFacility::minimize() {
  window_.iconify();
  co_return;
}

Task<void> GtkWindowFacility::setPreventClose(bool prevent) {
  preventClose_ = prevent;
  co_return;
}

bool GtkWindowFacility::isVisible() const { return window_.get_visible(); }

void GtkWindowFacility::addListener(WindowListener* l) {
  if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) listeners_.push_back(l);
}

void GtkWindowFacility::removeListener(WindowListener* l) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
}

template <typename F>
void GtkWindowFacility::notify(F f) {
  // A listener may unregister itself (a screen that goes away) while we walk the list.
  auto copy = listeners_;
  for (auto* l : copy)
    if (std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end()) f(l);
}

bool GtkWindowFacility::onDelete(GdkEventAny*) {
  if (!preventClose_) return false;
  notify([](WindowListener* l) { l->onWindowClose(); });
  return true;  // the window stays; the listeners decide what closing means
}

bool GtkWindowFacility::onFocusIn(GdkEventFocus*) {
  notify([](WindowListener* l) { l->onWindowFocus(); });
  return false;
}

}  // namespace qm
