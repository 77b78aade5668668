// A test fixture that owns a main context with a watchdog, so a hung coroutine fails its
// test instead of hanging CI.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>

#include "platform/async/task.h"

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
    while (!pred() && !fired) g_main_context_iteration(ctx_, TRUE);
    stopWatchdog(watchdog);
    return pred();
  }
  // Lets the loop run for `ms` (for "nothing else happens" checks).
  void spin(unsigned ms);

  GMainContext* ctx_ = nullptr;

 private:
  template <typename T>
  bool drive(Task<T>& task, unsigned ms) {
    bool fired = false;
    GSource* watchdog = startWatchdog(ms, &fired);
    task.start();
    while (!task.done() && !fired) g_main_context_iteration(ctx_, TRUE);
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
};

// A temporary directory removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace qm::test
