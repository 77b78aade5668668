// The C++ side of the view embedding: what the application library sees of the running view.
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

namespace qm {

// The application's entry function, started by the view with the entry arguments.
using AppEntry = void (*)(std::vector<std::string> arguments);
// The host hands the view the application's entry before the view starts; the platform layer
// knows nothing of the application above it.
void setAppEntry(AppEntry entry);

class ViewHost {
 public:
  // The view the application runs in; null before the view has started the application.
  static ViewHost* current();

  virtual ~ViewHost() = default;
  // The root of the application's content: screens below, transient messages on top.
  virtual Gtk::Overlay& overlay() = 0;
  // Puts the application's main content in place. The window appears only after a frame with
  // this content was drawn ("first-frame").
  virtual void setContent(Gtk::Widget& content) = 0;
  virtual bool hasContent() const = 0;
  // Called once content is in place (at once when it already is).
  virtual void whenContentReady(std::function<void()> callback) = 0;
  // Called once the first frame with content is on screen (on a later turn of the loop when
  // it already is): what the first screen does not need waits for this.
  virtual void whenFirstFrameShown(std::function<void()> callback) = 0;
  virtual Gtk::Window* window() = 0;
  virtual std::string assetsPath() const = 0;
};

}  // namespace qm
