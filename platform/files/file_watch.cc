#include "platform/files/file_watch.h"

#include <glib-unix.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "platform/glib_handles.h"

namespace qm {
namespace {

constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY;
constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

FileWatch::FileWatch(std::string path, std::function<void()> onChange, unsigned quietMs)
    : _path(std::move(path)), _onChange(std::move(onChange)), _quietMs(quietMs) {
  _fd = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!_fd.valid()) return;
  arm();
  _context = g_main_context_ref_thread_default();
  _source = g_unix_fd_source_new(_fd.get(), G_IO_IN);
  // A unix fd source calls back with (fd, condition, data): GLib's own cast of the callback.
  g_source_set_callback(_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&FileWatch::onReadable)),
                        this, nullptr);
  g_source_attach(_source, _context);
}

FileWatch::~FileWatch() {
  dropSource(_timer);
  dropSource(_source);
  if (_context) g_main_context_unref(_context);
}

// The folder that holds the path, the file itself (through any link), and, when the path is a
// link, the folder that holds its target: a rename over either name is a new file.
void FileWatch::arm() {
  for (const Watched& w : _watched) inotify_rm_watch(_fd.get(), w.wd);
  _watched.clear();
  auto add = [&](const std::string& where, uint32_t events, std::string name) {
    const int wd = inotify_add_watch(_fd.get(), where.c_str(), events);
    if (wd >= 0) _watched.push_back({wd, std::move(name)});
  };
  add(folderOf(_path), kFolderEvents | IN_ONLYDIR, nameOf(_path));
  add(_path, kFileEvents, "");
  char resolved[PATH_MAX];
  if (realpath(_path.c_str(), resolved) && _path != resolved)
    add(folderOf(resolved), kFolderEvents | IN_ONLYDIR, nameOf(resolved));
}

bool FileWatch::counts(int wd, const char* name) const {
  for (const Watched& w : _watched)
    if (w.wd == wd) return w.name.empty() || (name && w.name == name);
  return false;
}

gboolean FileWatch::onReadable(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<FileWatch*>(data);
  alignas(inotify_event) char buffer[16 * 1024];
  bool changed = false;
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // A full queue lost events: anything may have changed.
      if ((event->mask & IN_Q_OVERFLOW) || self->counts(event->wd, event->len ? event->name : nullptr))
        changed = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (changed) {
    dropSource(self->_timer);
    self->_timer = g_timeout_source_new(self->_quietMs);
    g_source_set_callback(self->_timer, &FileWatch::onQuiet, self, nullptr);
    g_source_attach(self->_timer, self->_context);
  }
  return G_SOURCE_CONTINUE;
}

gboolean FileWatch::onQuiet(gpointer data) {
  auto* self = static_cast<FileWatch*>(data);
  g_source_unref(self->_timer);
  self->_timer = nullptr;
  // The file may be a new one now (a rename), or the link may point elsewhere.
  self->arm();
  // Last: the listener may destroy this watch.
  self->_onChange();
  return G_SOURCE_REMOVE;
}

}  // namespace qm
