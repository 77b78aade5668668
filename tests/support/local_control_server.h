// The local control server (tools/quenmarrow_control_server) as a child process on a free
// port, with the test-control requests: scenarios and the log of received requests.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/http/http_client.h"
#include "platform/async/task.h"

namespace qm::test {

class LocalControlServer {
 public:
  // `dataFile` empty: the built-in data set (user demo/demo, servers 1–4).
  explicit LocalControlServer(const std::string& dataFile = "");
  ~LocalControlServer();
  LocalControlServer(const LocalControlServer&) = delete;
  LocalControlServer& operator=(const LocalControlServer&) = delete;

  bool started() const { return !apiUrl.empty(); }
  std::string apiUrl;  // …/api/v1
  std::string origin;  // http://127.0.0.1:PORT

  // POST /__control/scenario with this JSON.
  Task<void> scenario(std::string json);
  // The API requests received so far, as "METHOD /api/v1/path" lines in order.
  Task<std::vector<std::string>> requests();

 private:
  GSubprocess* process_ = nullptr;
  std::unique_ptr<HttpClient> control_;
};

}  // namespace qm::test
