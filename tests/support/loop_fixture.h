// A test fixture that owns a main context with a watchdog, so a hung coroutine fails its
// test instead of hanging CI.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "platform/async/task.h"

typedef struct _GtkWidget GtkWidget;  // as GTK declares it; only UI tests pass one

namespace qm::test {

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the task to its end on this fixture's context. Fails the test (and gives nothing)
  // when the task is still suspended after `ms` or when it throws.
  template <typename T>
  std::optional<T> run(Task<T> task, unsigned ms = 10000) {
    if (!drive(task, ms)) return std::nullopt;
    try {
      return task.result();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "coroutine threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "coroutine threw a non-standard exception";
    }
    return std::nullopt;
  }
  bool run(Task<void> task, unsigned ms = 10000) {
    if (!drive(task, ms)) return false;
    try {
      task.result();
      return true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "coroutine threw: " << e.what();
    }
    return false;
  }
  // Runs the task and gives the exception it threw (nullptr when it did not throw).
  template <typename T>
  std::exception_ptr runExpectingFailure(Task<T> task, unsigned ms = 10000) {
    if (!drive(task, ms)) return nullptr;
    try {
      task.result();
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "coroutine did not throw";
    return nullptr;
  }
  // Iterates the loop until `pred` holds or `ms` passed; gives whether it held.
  template <typename Pred>
  bool waitUntil(Pred pred, unsigned ms = 10000) {
    bool fired = false;
    GSource* watchdog = startWatchdog(ms, &fired);
    while (!pred() && !fired) g_main_context_iteration(_ctx, TRUE);
    stopWatchdog(watchdog);
    return pred();
  }
  // Like waitUntil, iterating `other` together with this fixture's context: for code that runs
  // on both (GTK delivers its events on the global default context).
  template <typename Pred>
  bool waitUntilAlso(GMainContext* other, Pred pred, unsigned ms = 10000) {
    bool fired = false;
    GSource* watchdog = startWatchdog(ms, &fired);
    while (!pred() && !fired) iterateTogether(_ctx, other);
    stopWatchdog(watchdog);
    return pred();
  }
  // Like waitUntil, for a condition on files that another process writes: every change in the
  // directory `dir` (a file created, written, renamed or removed) wakes the loop.
  template <typename Pred>
  bool waitUntilInDir(const std::string& dir, Pred pred, unsigned ms = 10000) {
    GSource* watch = watchDirectory(dir);
    const bool held = waitUntil(pred, ms);
    if (watch) {
      g_source_destroy(watch);
      g_source_unref(watch);
    }
    return held;
  }
  // Runs the loop until nothing at default priority or above is ready any more: every idle,
  // zero-delay timer and delivered answer queued so far, and what they queued in turn, has run.
  // The end of work that is only deferred, not waiting for anything outside. False after `ms`.
  bool runUntilIdle(unsigned ms = 10000);
  // Calls the bus daemon over `connection` and waits for the answer: whatever was sent on the
  // connection before has reached the daemon, and what arrived before the answer has been
  // dispatched.
  bool busRoundTrip(GDBusConnection* connection, unsigned ms = 10000);
  // Waits until the toplevel `window` has painted a frame after which the X server has nothing
  // more for it (a new size, a configure): what was asked of it before is laid out and drawn.
  bool waitForSettledFrame(GtkWidget* window, unsigned ms = 10000);
  // Lets the loop run for `ms` (for "nothing else happens" checks).
  void spin(unsigned ms);

  GMainContext* _ctx = nullptr;

 private:
  template <typename T>
  bool drive(Task<T>& task, unsigned ms) {
    bool fired = false;
    GSource* watchdog = startWatchdog(ms, &fired);
    task.start();
    while (!task.done() && !fired) g_main_context_iteration(_ctx, TRUE);
    stopWatchdog(watchdog);
    if (!task.done()) {
      ADD_FAILURE() << "still suspended after " << ms << " ms";
      task.reset();
      return false;
    }
    return true;
  }
  GSource* startWatchdog(unsigned ms, bool* fired);
  void stopWatchdog(GSource* s);
  // One iteration over two contexts: blocks until either has something to dispatch.
  static void iterateTogether(GMainContext* a, GMainContext* b);
  // An inotify watch on `dir` as a source on this fixture's context (nullptr when it cannot
  // watch); dispatching it only wakes the loop.
  GSource* watchDirectory(const std::string& dir);
};

// Notes the end of a process (a zombie counts as ended), whosever child it is, through a pidfd
// watched on `ctx`: a waitUntil on ended() wakes when it happens. A pid that is gone already,
// or -1, counts as ended.
class ProcessEndWatch {
 public:
  ProcessEndWatch(int pid, GMainContext* ctx);
  ~ProcessEndWatch();
  ProcessEndWatch(const ProcessEndWatch&) = delete;
  ProcessEndWatch& operator=(const ProcessEndWatch&) = delete;
  bool ended() const { return _ended; }

 private:
  int _fd = -1;
  GSource* _source = nullptr;
  bool _ended = false;
};

// A temporary directory removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return _path; }
  std::string operator/(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace qm::test
