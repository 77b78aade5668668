#include "app/services/answer_check.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ipv4.h"
#include "base/text.h"
#include "platform/glib_handles.h"

namespace qm {

AnswerCheck::AnswerCheck(std::string counterPath, std::function<UniqueFd()> probe,
                         std::function<void(bool answers)> onVerdict, Timing timing)
    : _counterPath(std::move(counterPath)),
      _probe(std::move(probe)),
      _onVerdict(std::move(onVerdict)),
      _timing(timing) {}

AnswerCheck::~AnswerCheck() { stop(); }

void AnswerCheck::start() {
  stop();
  _last = counter();
  _baseline = _last;
  _judged = false;
  probe();
  schedule();
}

void AnswerCheck::schedule() {
  dropSource(_timer);
  _timer = g_timeout_source_new(_interval);
  g_source_set_callback(_timer, &AnswerCheck::onTick, this, nullptr);
  g_source_attach(_timer, g_main_context_get_thread_default());
}

void AnswerCheck::stop() {
  dropSource(_timer);
  dropSource(_probeWatch);
  _probeFd = UniqueFd();
}

void AnswerCheck::probe() {
  dropSource(_probeWatch);
  _probeFd = UniqueFd();  // the last probe's connection goes first
  _probeFd = _probe();
  _since = g_get_monotonic_time();
  _interval = std::min(_timing.firstPollMs, _timing.pollMs);
  if (!_probeFd.valid()) return;
  // A connection that hears back has received through the tunnel: the counter has grown by
  // then, and reading it at once spares the wait for the next reading. One event is enough
  // (a connected socket stays writable); a local error reads an unchanged counter.
  _probeWatch = g_unix_fd_source_new(_probeFd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_OUT | G_IO_ERR | G_IO_HUP));
  g_source_set_callback(_probeWatch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&AnswerCheck::onProbeHeard)),
                        this, nullptr);
  g_source_attach(_probeWatch, g_main_context_get_thread_default());
}

gboolean AnswerCheck::onProbeHeard(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<AnswerCheck*>(data);
  // Released here, not by dropSource: GLib destroys a source whose callback says REMOVE.
  g_source_unref(self->_probeWatch);
  self->_probeWatch = nullptr;
  if (self->_timer) self->tick();
  return G_SOURCE_REMOVE;
}

std::uint64_t AnswerCheck::counter() const {
  const int fd = ::open(_counterPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[32];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  std::uint64_t value = 0;
  for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i)
    value = value * 10 + static_cast<std::uint64_t>(buffer[i] - '0');
  return value;
}

gboolean AnswerCheck::onTick(gpointer self) {
  // Each reading schedules the next, or stops: this source has done its part.
  static_cast<AnswerCheck*>(self)->tick();
  return G_SOURCE_REMOVE;
}

void AnswerCheck::tick() {
  const std::uint64_t now = counter();
  // A counter that went back belongs to a new interface: everything it counted came since.
  if (now < _last) _baseline = 0;
  _last = now;
  if (now > _baseline) {
    stop();
    _onVerdict(true);  // last: the listener may start or stop this check
    return;
  }
  const gint64 waited = (g_get_monotonic_time() - _since) / 1000;
  if (!_judged && waited >= _timing.firstMs) {
    _judged = true;
    _baseline = now;
    probe();
    _onVerdict(false);
  } else if (_judged && waited >= _timing.retryMs) {
    _baseline = now;
    probe();
  } else {
    _interval = std::min(_interval * 2, _timing.pollMs);
  }
  if (_timer) schedule();
}

UniqueFd probeThrough(const std::string& device, const std::string& address, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // Bound to the tunnel: the probe goes through it or nowhere, whatever the routes say.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0)
    return UniqueFd();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return UniqueFd();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
    return UniqueFd();
  return fd;
}

std::string probeTargetOf(std::string_view config, const std::string& fallback) {
  bool inInterface = false;
  text::LineReader lines(config);
  for (std::string_view line; lines.next(line);) {
    line = text::trimmed(line.substr(0, line.find('#')));
    if (line.starts_with("[")) {
      inInterface = text::equalsIgnoringCase(line, "[Interface]");
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inInterface || eq == std::string_view::npos || !text::equalsIgnoringCase(text::trimmed(line.substr(0, eq)), "DNS"))
      continue;
    text::ListReader entries(line.substr(eq + 1));
    for (std::string_view entry; entries.next(entry);)
      if (net::parseIpv4(entry)) return std::string(entry);
  }
  return fallback;
}

}  // namespace qm
