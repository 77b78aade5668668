/*
 * Runs the control server as a child process for a test and talks to it over blocking HTTP. The
 * constructor builds the command line, starts the child and waits for its first output line, from
 * which the URL, origin and port are cut. Later control requests go to that origin through one
 * private helper, which also turns transport errors and bad statuses into test failures. A TLS run
 * needs the certificate files to exist first, since their paths go to the server and the CA file
 * is loaded again for each request.
 */
#include "tests/support/control_server_process.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <vector>

#include "tests/support/app_process.h"

namespace qm::test {

// Writes the key, request and extension files into `dir`, which must already exist, and returns
// paths only. A failed step is reported as a non-fatal failure, so the paths come back even when a
// file was not made.
TestCertificates makeTestCertificates(const std::string& dir) {
  TestCertificates t{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string caKey = dir + "/ca.key";
  const std::string csr = dir + "/server.csr";
  const std::string ext = dir + "/server.ext";
  {
    GError* err = nullptr;
    // Clients match an IP address against subjectAltName, so the address must be listed here; the
    // CN alone would not be enough.
    const char* text = "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
    g_file_set_contents(ext.c_str(), text, -1, &err);
    if (err) g_error_free(err);
  }
  // The order matters: the last step signs the request from the second with the CA certificate and
  // key from the first. `-nodes` leaves the keys unencrypted, so no step stops to ask for a
  // passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       caKey, "-out", t.caFile, "-days", "2", "-subj", "/CN=Quenmarrow Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       t.keyFile, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", t.caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
       t.certFile, "-days", "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    // Starts as a failure, so a command that never sets the code is not taken for a success.
    int rc = -1;
    commandOutput(step, &rc);
    if (rc != 0) ADD_FAILURE() << "openssl failed: " << step[1];
  }
  return t;
}

ControlServerProcess::ControlServerProcess(Options options) : _options(std::move(options)) {
  std::string program = std::string(QM_BINARY_DIR) + "/tools/quenmarrow_control_server";
  // Port 0 lets the system pick a free port, so servers running in parallel don't collide; the
  // real one is learned from the output.
  std::vector<std::string> args = {program, "--port", "0", "--exit-on-stdin-eof"};
  if (!_options.dataFile.empty()) args.insert(args.end(), {"--data", _options.dataFile});
  if (!_options.filesDir.empty()) args.insert(args.end(), {"--files", _options.filesDir});
  if (_options.tls) args.insert(args.end(), {"--tls-cert", _options.tls->certFile, "--tls-key", _options.tls->keyFile});
  // These pointers borrow from `args`, which must not change after this point: growing it could
  // move the strings.
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* err = nullptr;
  // Standard input stays open as a pipe: the server ends by itself when this process dies.
  _process = g_subprocess_newv(argv.data(),
                               GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), &err);
  if (!_process) {
    ADD_FAILURE() << "cannot start " << program << ": " << (err ? err->message : "?");
    if (err) g_error_free(err);
    return;
  }
  GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(_process));
  // Blocks until the server has printed its line, so no request is sent before it listens. If the
  // child exits first, the result is null and the text stays empty, which fails the prefix check.
  gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
  g_object_unref(out);
  const std::string prefix = "listening on ";
  const std::string text = line ? line : "";
  g_free(line);
  if (text.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "the control server said: " << text;
    return;
  }
  apiUrl = text.substr(prefix.size());
  origin = apiUrl.substr(0, apiUrl.rfind("/api/v1"));
  port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

ControlServerProcess::~ControlServerProcess() {
  if (!_process) return;
  // The wait after the kill lets the child be reaped, so it is gone before the next test starts
  // its own.
  g_subprocess_force_exit(_process);
  g_subprocess_wait(_process, nullptr, nullptr);
  g_object_unref(_process);
}

// Sends one synchronous request on a fresh session. Without a reply the result is a null JSON
// value; a reply that is not JSON gives a discarded value instead of an exception.
nlohmann::json ControlServerProcess::control(const char* method, const std::string& path, const std::string& body) {
  // A null resolver turns proxies off, so proxy settings on the machine can't divert loopback
  // requests.
  SoupSession* session = soup_session_new_with_options("proxy-resolver", nullptr, nullptr);
  if (_options.tls) {
    GError* err = nullptr;
    GTlsDatabase* db = g_tls_file_database_new(_options.tls->caFile.c_str(), &err);
    if (db) {
      // Makes the session accept the certificate signed by the test CA, which the system's store
      // does not know.
      soup_session_set_tls_database(session, db);
      g_object_unref(db);
    }
    if (err) g_error_free(err);
  }
  SoupMessage* msg = soup_message_new(method, (origin + path).c_str());
  if (!body.empty()) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg, "application/json", bytes);
    g_bytes_unref(bytes);
  }
  GError* err = nullptr;
  GBytes* reply = soup_session_send_and_read(session, msg, nullptr, &err);
  nlohmann::json result;
  if (!reply) {
    ADD_FAILURE() << "control request " << path << " failed: " << (err ? err->message : "?");
  } else {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(reply, &size));
    const guint status = soup_message_get_status(msg);
    if (status != 200) ADD_FAILURE() << "control request " << path << ": status " << status << " " << std::string(data, size);
    result = nlohmann::json::parse(std::string(data, size), nullptr, false);
    g_bytes_unref(reply);
  }
  if (err) g_error_free(err);
  g_object_unref(msg);
  g_object_unref(session);
  return result;
}

void ControlServerProcess::addScenario(const nlohmann::json& scenario) {
  control("POST", "/__control/scenario", scenario.dump());
}

nlohmann::json ControlServerProcess::requests() { return control("GET", "/__control/requests", ""); }

std::vector<std::string> ControlServerProcess::requestLines() {
  std::vector<std::string> lines;
  for (const auto& r : requests()) lines.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return lines;
}

void ControlServerProcess::reset() { control("POST", "/__control/reset", "{}"); }

}  // namespace qm::test
