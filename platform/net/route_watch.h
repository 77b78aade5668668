// The machine's way out as the kernel changes it: an rtnetlink socket read on the main loop,
// told of IPv4 default routes, of links and of IPv4 addresses. A network switch brings a burst
// of notifications (addresses go, a link goes down, a route is deleted and another added); the
// burst is reported once, when the kernel has been quiet for a while, so the listener acts on
// where it ended. Nothing polls: a quiet machine never wakes the program.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

struct nlmsghdr;

namespace qm {

class RouteWatch {
 public:
  // What one burst held.
  struct News {
    // Notifications that count: default routes of the main table added, changed or removed;
    // links going down or away; IPv4 addresses removed. Routes with a prefix (the bypass
    // routes themselves) never reach this process.
    unsigned notifications = 0;
    // Interfaces that went down, went away or lost an IPv4 address, each named once. The
    // kernel removes their routes then without a notification for each route.
    std::vector<std::string> lost;
    // The burst cannot be told in full (the kernel dropped notifications, or an interface was
    // gone before its name could be read): any interface may have lost its routes.
    bool unsure = false;
  };

  // Watches from now on, on the thread-default main context. `onNews` runs there `quietMs`
  // after the last notification of a burst. Whatever concerns the interface `ignored` (the
  // tunnel itself, or a route through it) does not count. A watch that cannot be set up
  // reports nothing.
  RouteWatch(std::string ignored, std::function<void(const News&)> onNews, unsigned quietMs = 500);
  ~RouteWatch();
  RouteWatch(const RouteWatch&) = delete;
  RouteWatch& operator=(const RouteWatch&) = delete;

  // The kernel's notifications arrive (false when the socket could not be set up).
  bool watching() const { return _source != nullptr; }

 private:
  static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);
  static gboolean onQuiet(gpointer self);
  void drain();
  void note(const ::nlmsghdr& message);
  void lose(std::string name);

  std::string _ignored;
  std::function<void(const News&)> _onNews;
  unsigned _quietMs;
  UniqueFd _fd;
  GMainContext* _context = nullptr;
  GSource* _source = nullptr;
  GSource* _timer = nullptr;
  News _pending;
};

}  // namespace qm
