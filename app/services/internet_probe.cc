#include "app/services/internet_probe.h"

#include <gio/gio.h>

#include "platform/async/gio_bridge.h"
#include "platform/glib_handles.h"

namespace qm::app {
namespace {

// Cancels the probe's connection attempt when the time is up; removed with the probe's frame,
// whichever way that ends.
class ProbeTimer {
 public:
  ProbeTimer(unsigned ms, GCancellable* cancellable) : _source(g_timeout_source_new(ms)) {
    g_source_set_callback(
        _source.get(),
        +[](gpointer c) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(c));
          return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(_source.get(), g_main_context_get_thread_default());
  }
  ~ProbeTimer() { stop(); }
  ProbeTimer(const ProbeTimer&) = delete;
  ProbeTimer& operator=(const ProbeTimer&) = delete;
  void stop() {
    if (_source) g_source_destroy(_source.get());
    _source.reset();
  }

 private:
  GSourcePtr _source;
};

}  // namespace

Task<bool> tcpReachable(std::string host, uint16_t port, unsigned timeoutMs) {
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  // A proxy from the environment would answer for the internet without reaching it.
  g_socket_client_set_enable_proxy(client.get(), FALSE);
  ProbeTimer timer(timeoutMs, cancellable.get());
  GSocketClient* c = client.get();
  const char* hostName = host.c_str();
  auto op = gioAwait(
      [c, hostName, port](GCancellable* cancel, GAsyncReadyCallback cb, gpointer ud) {
        g_socket_client_connect_to_host_async(c, hostName, port, cancel, cb, ud);
      },
      cancellable.get());
  GAsyncResultPtr result = co_await op;
  timer.stop();
  GObjectPtr<GSocketConnection> connection(g_socket_client_connect_to_host_finish(c, result.get(), nullptr));
  if (!connection) co_return false;
  g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
  co_return true;
}

}  // namespace qm::app
