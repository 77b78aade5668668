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

  Gtk::Window& window_;
  ViewHost* view_;
  bool preventClose_ = false;
  bool showPending_ = false;
  bool focusPending_ = false;
  std::vector<WindowListener*> listeners_;
  sigc::connection deleteConn_;
  sigc::connection focusConn_;
};

}  // namespace qm
