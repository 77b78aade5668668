/*
 * Starts the control server as a child and learns its address from the first line it prints. The
 * constructor blocks on that line, then fills apiUrl and origin, which scenario() needs for its
 * request. If the start or the line fails, it records a test failure and leaves both empty.
 */
#include "tests/support/control_server.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/http/http_client.h"

namespace qm::test {

ControlServer::ControlServer(const std::string& dataFile) {
  std::string program = std::string(QM_BINARY_DIR) + "/tools/quenmarrow_control_server";
  std::vector<const gchar*> argv = {program.c_str(), "--port", "0", "--exit-on-stdin-eof"};
  if (!dataFile.empty()) {
    argv.push_back("--data");
    argv.push_back(dataFile.c_str());
  }
  argv.push_back(nullptr);
  GError* error = nullptr;
  process_ = g_subprocess_newv(argv.data(),
                               GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), &error);
  if (!process_) {
    ADD_FAILURE() << "cannot start " << program << ": " << error->message;
    g_error_free(error);
    return;
  }
  out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
  gchar* line = g_data_input_stream_read_line(out_, nullptr, nullptr, nullptr);
  const std::string prefix = "listening on ";
  std::string text = line ? line : "";
  g_free(line);
  if (text.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "the control server said: " << text;
    return;
  }
  apiUrl = text.substr(prefix.size());
  origin = apiUrl.substr(0, apiUrl.rfind("/api/v1"));
}

ControlServer::~ControlServer() {
  if (out_) g_object_unref(out_);
  if (process_) {
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
}

Task<void> ControlServer::scenario(std::string scenarioJson) {
  HttpOptions o;
  o.baseUrl = origin;
  // Lives in the coroutine's frame, so it stays alive until the awaited send is done.
  HttpClient client(o);
  HttpRequest r;
  r.method = "POST";
  r.path = "/__control/scenario";
  r.body = OrderedJson::parse(scenarioJson);
  co_await client.send(r);
}

}  // namespace qm::test
