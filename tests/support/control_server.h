// The local control server (tools/quenmarrow_control_server) as a child process on a free
// loopback port; it ends with this object, and by itself when the test process dies (its
// standard input closes).
#pragma once

#include <gio/gio.h>

#include <string>

#include "platform/async/task.h"

namespace qm::test {

class ControlServer {
 public:
  // `dataFile`: a JSON data set replacing the built-in one; empty keeps the built-in one.
  explicit ControlServer(const std::string& dataFile = "");
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Makes the next matching requests answer as `scenarioJson` says (POST /__control/scenario).
  Task<void> scenario(std::string scenarioJson);

  std::string apiUrl;  // http://127.0.0.1:PORT/api/v1
  std::string origin;  // http://127.0.0.1:PORT

 private:
  GSubprocess* process_ = nullptr;
  GDataInputStream* out_ = nullptr;
};

}  // namespace qm::test
