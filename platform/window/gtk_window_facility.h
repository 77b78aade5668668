// The window facility on the host's GtkWindow.
#pragma once

#include <gtkmm.h>

#include <vector>

#include "platform/view/view_host.h"
#include "platform/window/window_facility.h"

namespace qm {

class GtkWindowFacility : public WindowFacility {
 public:
  GtkWindowFacility(Gtk::Window& window, ViewHost* view);
  ~GtkWindowFacility() override;

  Task<void> ensureInitialized() override;
  Task<void> waitUntilReadyToShow(WindowOptions options) override;
  Task<void> show() override;
  Task<void> hide() override;
  Task<void> focus() override;
  Task<void> minimize() override;
  Task<void> setPreventClose(bool prevent) override;
  bool isVisible() const override;
  void addListener(WindowListener* listener) override;
  void removeListener(WindowListener* listener) override;

 private:
  bool onDelete(GdkEventAny* event);
  bool onFocusIn(GdkEventFocus* event);
  void presentNow();
  // True when the window has no content yet: it is then shown (and, with `focus`, presented)
  // once the content is in place.
  bool deferUntilContent(bool focus);
  template <typename F>
  void notify(F f);

  Gtk::Window& _window;
  ViewHost* _view;
  bool _preventClose = false;
  bool _showPending = false;
  bool _focusPending = false;
  std::vector<WindowListener*> _listeners;
  sigc::connection _deleteConn;
  sigc::connection _focusConn;
};

}  // namespace qm
