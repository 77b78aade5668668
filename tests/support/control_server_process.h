// The local control server as a child process on a free port, for tests of the screens. It
// ends with this object, and by itself when the test process dies (its standard input closes).
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace qm::test {

class ControlServerProcess {
 public:
  // `dataFile` empty: the built-in data set (user demo/demo, four servers).
  explicit ControlServerProcess(const std::string& dataFile = "") {
    std::string program = std::string(QM_BINARY_DIR) + "/tools/quenmarrow_control_server";
    const gchar* withData[] = {program.c_str(), "--port", "0", "--exit-on-stdin-eof", "--data", dataFile.c_str(), nullptr};
    const gchar* builtIn[] = {program.c_str(), "--port", "0", "--exit-on-stdin-eof", nullptr};
    GError* error = nullptr;
    process_ = g_subprocess_newv(dataFile.empty() ? builtIn : withData,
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
    port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  }
  ~ControlServerProcess() {
    if (out_) g_object_unref(out_);
    if (process_) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
  }
  ControlServerProcess(const ControlServerProcess&) = delete;
  ControlServerProcess& operator=(const ControlServerProcess&) = delete;

  std::string apiUrl;  // …/api/v1
  std::string origin;  // http://127.0.0.1:PORT
  uint16_t port = 0;

 private:
  GSubprocess* process_ = nullptr;
  GDataInputStream* out_ = nullptr;
};

}  // namespace qm::test
