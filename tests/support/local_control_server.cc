/*
 * Starts the control server as a child process and drives it through the project's own coroutine
 * HTTP client. The constructor blocks until the server announces its address and throws when it
 * can't start or says something else, so a constructed object has a usable origin. The scenario
 * and log requests are then awaited on that origin.
 */
#include "tests/support/local_control_server.h"

#include <signal.h>
#include <sys/prctl.h>

#include <stdexcept>
#include <vector>

namespace qm::test {

LocalControlServer::LocalControlServer(const std::string& dataFile) {
  const std::string program = std::string(QM_BINARY_DIR) + "/tools/quenmarrow_control_server";
  // Holds pointers into `program` and `dataFile`, which both outlive the spawn below.
  std::vector<const char*> argv = {program.c_str(), "--port", "0", "--exit-on-stdin-eof"};
  if (!dataFile.empty()) {
    argv.push_back("--data");
    argv.push_back(dataFile.c_str());
  }
  argv.push_back(nullptr);
  GSubprocessLauncher* launcher =
      g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
  // Runs in the child before exec and asks the kernel for SIGTERM when the parent thread that
  // started it ends. This adds to the end of file on standard input, which the server also exits
  // on.
  g_subprocess_launcher_set_child_setup(
      launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);
  GError* error = nullptr;
  process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (!process_) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start " + program + ": " + text);
  }
  GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
  gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
  g_object_unref(out);
  const std::string prefix = "listening on ";
  std::string text = line ? line : "";
  g_free(line);
  if (text.rfind(prefix, 0) != 0) throw std::runtime_error("the control server said: " + text);
  apiUrl = text.substr(prefix.size());
  origin = apiUrl.substr(0, apiUrl.rfind("/api/v1"));
  HttpOptions options;
  options.connectTimeoutMs = 5000;
  options.receiveTimeoutMs = 5000;
  control_ = std::make_unique<HttpClient>(options);
}

LocalControlServer::~LocalControlServer() {
  // The client goes before the server it talks to is killed.
  control_.reset();
  if (process_) {
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
}

// Taken by value so that the coroutine frame owns the text; a reference could dangle once the
// caller's expression ends.
Task<void> LocalControlServer::scenario(std::string json) {
  HttpRequest request;
  request.method = "POST";
  request.path = origin + "/__control/scenario";
  request.body = OrderedJson::parse(json);
  co_await control_->send(std::move(request));
}

Task<std::vector<std::string>> LocalControlServer::requests() {
  HttpRequest request;
  request.method = "GET";
  request.path = origin + "/__control/requests";
  HttpResponse response = co_await control_->send(std::move(request));
  std::vector<std::string> lines;
  // Reduces each logged entry to its method and path, such as "GET /api/v1/servers"; other fields
  // are dropped.
  for (const auto& r : response.body) lines.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  co_return lines;
}

}  // namespace qm::test
