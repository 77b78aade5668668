// The update dialog's service in UI tests, shared by the dialog's own tests and the
// accessibility walk.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/update_service.h"
#include "platform/async/async.h"
#include "platform/http/http_client.h"
#include "platform/process/process.h"

namespace qm::test {

// A service the test steps along: each download and installation waits until the test
// finishes it; a cancelled token ends the download as the real client does.
class SteppedUpdateService : public UpdateService {
 public:
  // Serves both waits: a download reads path, an installation reads result, and a set error wins
  // over either.
  struct Outcome {
    std::string path;
    InstallResult result;
    std::exception_ptr error;
  };

  int downloads = 0;
  std::vector<std::string> installed;
  int restarts = 0;
  bool restartFails = false;
  // This and `token` belong to the latest download, so a test can report progress or cancel it.
  std::function<void(double)> progress;
  std::optional<CancelToken> token;

  // Call once the download has begun: downloadUpdate replaces _download, so an outcome set earlier
  // is lost.
  void finishDownload(const std::string& path) {
    Outcome o;
    o.path = path;
    _download.set(o);
  }
  void failDownload(std::exception_ptr error) {
    Outcome o;
    o.error = error;
    _download.set(o);
  }
  void finishInstall(InstallResult result) {
    Outcome o;
    o.result = result;
    _install.set(o);
  }
  void failInstall(std::exception_ptr error) {
    Outcome o;
    o.error = error;
    _install.set(o);
  }

  Task<std::string> downloadUpdate(AppUpdate, CancelToken cancel, std::function<void(double)> onProgress) override {
    ++downloads;
    progress = onProgress;
    token = cancel;
    _download = Completion<Outcome>();
    Completion<Outcome> done = _download;
    // The signal handler owns this copy, and its destroy notify deletes it. With a token already
    // cancelled, the handler runs at once and the id is 0, which the disconnect ignores.
    auto* held = new Completion<Outcome>(done);
    gulong id = g_cancellable_connect(
        cancel.gobj(), G_CALLBACK(+[](GCancellable*, gpointer p) { spawn(cancelLater(*static_cast<Completion<Outcome>*>(p))); }),
        held, [](gpointer p) { delete static_cast<Completion<Outcome>*>(p); });
    Outcome outcome = co_await done;
    // Comes before the rethrow so that a failed download drops its handler too.
    g_cancellable_disconnect(cancel.gobj(), id);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return outcome.path;
  }
  Task<InstallResult> installUpdate(std::string path) override {
    // Recorded before the wait, so a test can see that an installation is pending.
    installed.push_back(path);
    _install = Completion<Outcome>();
    Completion<Outcome> done = _install;
    Outcome outcome = co_await done;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return outcome.result;
  }
  Task<void> restartApp() override {
    ++restarts;
    if (restartFails) throw ProcessError("cannot start the program");
    co_return;
  }

 private:
  static Task<void> cancelLater(Completion<Outcome> done) {
    // Lets the cancel handler return first: g_cancellable_disconnect waits for a running handler,
    // so a download resumed inside it would hang. `done` is by value because the handler's copy
    // may be gone by then.
    co_await sleepFor(0);
    Outcome o;
    o.error = std::make_exception_ptr(HttpError(HttpError::Kind::Cancelled, "Operation was cancelled"));
    done.set(o);
  }
  Completion<Outcome> _download;
  Completion<Outcome> _install;
};

}  // namespace qm::test
