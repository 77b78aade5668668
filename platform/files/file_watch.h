// Changes to one file as the kernel tells them (inotify), read on the main loop: its content
// written in place, the file replaced by a rename or removed, and the same for the file a link
// at the path points to (NetworkManager's /run file behind /etc/resolv.conf). A burst of events
// (a temporary file written and renamed over the path) is reported once, when the kernel has
// been quiet for a moment. Nothing polls: a quiet file never wakes the program.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace qm {

class FileWatch {
 public:
  // Watches `path` from now on, on the thread-default main context; `onChange` runs there after
  // each burst. A watch that cannot be set up reports nothing.
  FileWatch(std::string path, std::function<void()> onChange, unsigned quietMs = 50);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  bool watching() const { return _source != nullptr; }

 private:
  struct Watched {
    int wd = -1;
    std::string name;  // the entry of a watched folder that counts; empty for the file itself
  };
  static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);
  static gboolean onQuiet(gpointer self);
  void arm();
  bool counts(int wd, const char* name) const;

  std::string _path;
  std::function<void()> _onChange;
  unsigned _quietMs;
  UniqueFd _fd;
  GMainContext* _context = nullptr;
  GSource* _source = nullptr;
  GSource* _timer = nullptr;
  std::vector<Watched> _watched;
};

}  // namespace qm
