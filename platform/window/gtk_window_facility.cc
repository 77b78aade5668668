#include "platform/window/gtk_window_facility.h"

#include <algorithm>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace qm {

GtkWindowFacility::GtkWindowFacility(Gtk::Window& window, ViewHost* view) : _window(window), _view(view) {
  _deleteConn = _window.signal_delete_event().connect(sigc::mem_fun(*this, &GtkWindowFacility::onDelete), false);
  _focusConn = _window.signal_focus_in_event().connect(sigc::mem_fun(*this, &GtkWindowFacility::onFocusIn), false);
}

GtkWindowFacility::~GtkWindowFacility() {
  _deleteConn.disconnect();
  _focusConn.disconnect();
}

Task<void> GtkWindowFacility::ensureInitialized() { co_return; }

Task<void> GtkWindowFacility::waitUntilReadyToShow(WindowOptions o) {
  _window.set_decorated(o.normalTitleBar);
  if (o.width > 0 && o.height > 0) {
    _window.set_default_size(o.width, o.height);
    _window.resize(o.width, o.height);
  }
  if (o.center) _window.set_position(Gtk::WIN_POS_CENTER);
  if (o.minWidth > 0 && o.minHeight > 0) {
    // On the content, not the window: a header bar then does not eat into the minimum.
    if (auto* child = _window.get_child())
      child->set_size_request(o.minWidth, o.minHeight);
    else
      _window.set_size_request(o.minWidth, o.minHeight);
  }
  if (!o.title.empty()) {
    _window.set_title(o.title);
    if (auto* bar = dynamic_cast<Gtk::HeaderBar*>(_window.get_titlebar())) bar->set_title(o.title);
  }
  co_return;
}

void GtkWindowFacility::presentNow() {
  _window.show();
  guint32 ts = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // Some window managers ignore a present() without a real timestamp while another window
  // has the focus.
  auto gdkWin = _window.get_window();
  if (gdkWin && GDK_IS_X11_WINDOW(gdkWin->gobj())) ts = gdk_x11_get_server_time(gdkWin->gobj());
#endif
  _window.present(ts);
}

bool GtkWindowFacility::deferUntilContent(bool focus) {
  if (!_view || _view->hasContent()) return false;
  // The window appears only with the application's content in it, never empty: a "focus"
  // from a second start may come before the first screen is in place.
  _focusPending = _focusPending || focus;
  if (!_showPending) {
    _showPending = true;
    _view->whenContentReady([this] {
      _showPending = false;
      _window.show();
      if (_focusPending) {
        _focusPending = false;
        presentNow();
      }
    });
  }
  return true;
}

Task<void> GtkWindowFacility::show() {
  if (deferUntilContent(false)) co_return;
  _window.deiconify();
  _window.show();
  co_return;
}

Task<void> GtkWindowFacility::hide() {
  _window.hide();
  co_return;
}

Task<void> GtkWindowFacility::focus() {
  if (deferUntilContent(true)) co_return;
  _window.deiconify();
  presentNow();
  co_return;
}

Task<void> GtkWindowFacility::minimize() {
  _window.iconify();
  co_return;
}

Task<void> GtkWindowFacility::setPreventClose(bool prevent) {
  _preventClose = prevent;
  co_return;
}

bool GtkWindowFacility::isVisible() const { return _window.get_visible(); }

void GtkWindowFacility::addListener(WindowListener* l) {
  if (std::find(_listeners.begin(), _listeners.end(), l) == _listeners.end()) _listeners.push_back(l);
}

void GtkWindowFacility::removeListener(WindowListener* l) {
  _listeners.erase(std::remove(_listeners.begin(), _listeners.end(), l), _listeners.end());
}

template <typename F>
void GtkWindowFacility::notify(F f) {
  // A listener may unregister itself (a screen that goes away) while we walk the list.
  auto copy = _listeners;
  for (auto* l : copy)
    if (std::find(_listeners.begin(), _listeners.end(), l) != _listeners.end()) f(l);
}

bool GtkWindowFacility::onDelete(GdkEventAny*) {
  if (!_preventClose) return false;
  notify([](WindowListener* l) { l->onWindowClose(); });
  return true;  // the window stays; the listeners decide what closing means
}

bool GtkWindowFacility::onFocusIn(GdkEventFocus*) {
  notify([](WindowListener* l) { l->onWindowFocus(); });
  return false;
}

}  // namespace qm
