// Whether a network interface exists, told by the kernel as it changes: an rtnetlink socket
// read on the main loop. Nothing polls and no process runs per check, so a quiet machine
// never wakes the program.
#pragma once

#include <glib.h>

#include <functional>
#include <string>

#include "base/unique_fd.h"

namespace qm {

class LinkWatch {
 public:
  // Watches the interface `name` from now on, on the thread-default main context. `onChange`
  // runs there with the new answer each time the interface appears or disappears (a change
  // of its flags or addresses is no change). A watch that cannot be set up reports nothing;
  // `exists` still answers.
  LinkWatch(std::string name, std::function<void(bool exists)> onChange);
  ~LinkWatch();
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // The interface exists at the moment of asking.
  bool exists() const;
  // The kernel's notifications arrive (false when the socket could not be opened).
  bool watching() const { return _source != nullptr; }

 private:
  static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);
  void drain();

  std::string _name;
  std::function<void(bool)> _onChange;
  UniqueFd _fd;
  GSource* _source = nullptr;
  bool _last = false;
};

}  // namespace qm
