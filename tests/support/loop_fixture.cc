#include "tests/support/loop_fixture.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include "platform/async/spawn.h"

namespace qm::test {

void LoopTest::SetUp() {
  _ctx = g_main_context_new();
  g_main_context_push_thread_default(_ctx);
}

void LoopTest::TearDown() {
  // Work a test left waiting ends with the test, while the context that its sources are
  // attached to still lives.
  destroySpawnedTasks();
  while (g_main_context_iteration(_ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(_ctx);
  g_main_context_unref(_ctx);
  _ctx = nullptr;
}

void LoopTest::spin(unsigned ms) {
  bool fired = false;
  GSource* s = startWatchdog(ms, &fired);
  while (!fired) g_main_context_iteration(_ctx, TRUE);
  stopWatchdog(s);
}

bool LoopTest::runUntilIdle(unsigned ms) {
  // Lower than every default, idle and redraw priority: it runs once none of those is ready.
  bool reached = false;
  GSource* marker = g_idle_source_new();
  g_source_set_priority(marker, G_PRIORITY_LOW);
  g_source_set_callback(
      marker,
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &reached, nullptr);
  g_source_attach(marker, _ctx);
  const bool idle = waitUntil([&] { return reached; }, ms);
  g_source_destroy(marker);
  g_source_unref(marker);
  return idle;
}

bool LoopTest::busRoundTrip(GDBusConnection* connection, unsigned ms) {
  // The answer may come after this wait gave up: the flag lives as long as the call does.
  auto* answered = new std::shared_ptr<bool>(std::make_shared<bool>(false));
  std::shared_ptr<bool> seen = *answered;
  g_dbus_connection_call(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(ms), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* flag = static_cast<std::shared_ptr<bool>*>(p);
        GError* err = nullptr;
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err))
          g_variant_unref(reply);
        if (err) g_error_free(err);
        **flag = true;
        delete flag;
      },
      answered);
  return waitUntil([&] { return *seen; }, ms);
}

bool LoopTest::waitForSettledFrame(GtkWidget* window, unsigned ms) {
  struct Frame {
    bool drawn = false;
    bool painted = false;
  };
  // The server's answers to what the window asked (configure, map, expose, focus) are core
  // events. Extension events are left out: drawing itself brings one per image it uploads
  // (MIT-SHM completions), every frame.
  int answers = 0;
  const GdkFilterFunc countAnswers = [](GdkXEvent* xevent, GdkEvent*, gpointer count) {
    if (static_cast<XEvent*>(xevent)->type < LASTEvent) ++*static_cast<int*>(count);
    return GDK_FILTER_CONTINUE;
  };
  gdk_window_add_filter(nullptr, countAnswers, &answers);
  GdkDisplay* display = gtk_widget_get_display(window);
  GMainContext* gtkContext = g_main_context_default();
  const gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
  bool settled = false;
  while (!settled) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    if (!clock) break;  // not realized: nothing will ever be painted
    answers = 0;
    Frame frame;
    const gulong drawId = g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer p) -> gboolean {
                                             static_cast<Frame*>(p)->drawn = true;
                                             return FALSE;
                                           }),
                                           &frame);
    // A frame whose paint was held back (the window waits for its new size) draws nothing; the
    // redraw asked for here happens in a later one.
    const gulong paintId = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer p) {
                                              auto* f = static_cast<Frame*>(p);
                                              if (f->drawn) f->painted = true;
                                            }),
                                            &frame);
    gtk_widget_queue_draw(window);
    const gint64 left = (end - g_get_monotonic_time()) / 1000;
    const bool painted = left > 0 && waitUntilAlso(gtkContext, [&] { return frame.painted; }, unsigned(left));
    g_signal_handler_disconnect(window, drawId);
    g_signal_handler_disconnect(clock, paintId);
    if (!painted) break;
    // Whatever the server has for the window in answer to what it was asked is queued now;
    // handle it. Without a single answer the frame just painted is the last one needed.
    gdk_display_sync(display);
    while (gdk_events_pending() && g_get_monotonic_time() < end) g_main_context_iteration(gtkContext, FALSE);
    settled = answers == 0;
  }
  gdk_window_remove_filter(nullptr, countAnswers, &answers);
  return settled;
}

void LoopTest::iterateTogether(GMainContext* a, GMainContext* b) {
  if (!b || a == b) {
    g_main_context_iteration(a, TRUE);
    return;
  }
  GMainContext* contexts[2] = {a, b};
  if (!g_main_context_acquire(a)) {
    ADD_FAILURE() << "the test's context is owned by another thread";
    return;
  }
  if (!g_main_context_acquire(b)) {
    g_main_context_release(a);
    ADD_FAILURE() << "the other context is owned by another thread";
    return;
  }
  // What g_main_context_iteration does for one context, with a single poll over both.
  gint priority[2] = {0, 0};
  size_t first[2] = {0, 0};
  size_t count[2] = {0, 0};
  std::vector<GPollFD> fds;
  gint timeout = -1;
  for (int i = 0; i < 2; ++i) {
    g_main_context_prepare(contexts[i], &priority[i]);
    first[i] = fds.size();
    gint room = 8;
    gint wanted = 0;
    gint wait = -1;
    for (;;) {
      fds.resize(first[i] + size_t(room));
      wanted = g_main_context_query(contexts[i], priority[i], &wait, fds.data() + first[i], room);
      if (wanted <= room) break;
      room = wanted;
    }
    fds.resize(first[i] + size_t(wanted));
    count[i] = size_t(wanted);
    if (wait >= 0 && (timeout < 0 || wait < timeout)) timeout = wait;
  }
  g_poll(fds.data(), guint(fds.size()), timeout);
  for (int i = 0; i < 2; ++i) {
    if (g_main_context_check(contexts[i], priority[i], fds.data() + first[i], gint(count[i])))
      g_main_context_dispatch(contexts[i]);
  }
  g_main_context_release(b);
  g_main_context_release(a);
}

GSource* LoopTest::watchDirectory(const std::string& dir) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "inotify: " << g_strerror(errno);
    return nullptr;
  }
  const uint32_t events = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
  if (inotify_add_watch(fd, dir.c_str(), events) < 0) {
    ADD_FAILURE() << "cannot watch " << dir << ": " << g_strerror(errno);
    close(fd);
    return nullptr;
  }
  GSource* s = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(
      s,
      G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer) -> gboolean {
        // The events only wake the loop; the waiter looks at the files itself.
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        return G_SOURCE_CONTINUE;
      }),
      GINT_TO_POINTER(fd), [](gpointer p) { close(GPOINTER_TO_INT(p)); });
  g_source_attach(s, _ctx);
  return s;
}

ProcessEndWatch::ProcessEndWatch(int pid, GMainContext* ctx) {
  if (pid <= 0) {
    _ended = true;
    return;
  }
  _fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (_fd < 0) {
    if (errno != ESRCH) ADD_FAILURE() << "pidfd_open(" << pid << "): " << g_strerror(errno);
    _ended = true;
    return;
  }
  // Readable once the process has ended, zombie or reaped.
  _source = g_unix_fd_source_new(_fd, G_IO_IN);
  g_source_set_callback(_source, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer p) -> gboolean {
                          *static_cast<bool*>(p) = true;
                          return G_SOURCE_REMOVE;
                        }),
                        &_ended, nullptr);
  g_source_attach(_source, ctx);
}

ProcessEndWatch::~ProcessEndWatch() {
  if (_source) {
    if (!g_source_is_destroyed(_source)) g_source_destroy(_source);
    g_source_unref(_source);
  }
  if (_fd >= 0) close(_fd);
}

GSource* LoopTest::startWatchdog(unsigned ms, bool* fired) {
  GSource* s = g_timeout_source_new(ms);
  g_source_set_callback(
      s,
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      fired, nullptr);
  g_source_attach(s, _ctx);
  return s;
}

void LoopTest::stopWatchdog(GSource* s) {
  g_source_destroy(s);
  g_source_unref(s);
}

TempDir::TempDir() {
  GError* err = nullptr;
  gchar* p = g_dir_make_tmp("qmtest-XXXXXX", &err);
  if (!p) throw std::runtime_error(err->message);
  _path = p;
  g_free(p);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(_path, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace qm::test
