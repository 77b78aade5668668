// The local control server (tools/quenmarrow_control_server) as a child process on a free
// port, for tests of the real HTTP client: plain or TLS with a test CA, package files, and the
// control requests that change its answers and show what it received.
#pragma once

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

// A CA made for one test and a certificate for 127.0.0.1 signed by it (openssl).
struct TestCertificates {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};
TestCertificates makeTestCertificates(const std::string& dir);

class ControlServerProcess {
 public:
  struct Options {
    std::string dataFile;  // --data; empty: the built-in data set
    std::string filesDir;  // --files; empty: no package files
    std::optional<TestCertificates> tls;
  };
  explicit ControlServerProcess(Options options = Options());
  ~ControlServerProcess();
  ControlServerProcess(const ControlServerProcess&) = delete;
  ControlServerProcess& operator=(const ControlServerProcess&) = delete;

  bool started() const { return !apiUrl.empty(); }
  std::string apiUrl;  // http(s)://127.0.0.1:PORT/api/v1
  std::string origin;  // http(s)://127.0.0.1:PORT
  uint16_t port = 0;

  // POST /__control/scenario; fails the test when the server refuses it.
  void addScenario(const nlohmann::json& scenario);
  // The same, from the scenario's JSON text.
  void scenario(const std::string& json) { addScenario(nlohmann::json::parse(json)); }
  // GET /__control/requests: what the server received, oldest first.
  nlohmann::json requests();
  // The same as "METHOD /api/v1/path" lines.
  std::vector<std::string> requestLines();
  // POST /__control/reset.
  void reset();

 private:
  nlohmann::json control(const char* method, const std::string& path, const std::string& body);

  Options _options;
  GSubprocess* _process = nullptr;
};

}  // namespace qm::test
