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
#include "platform/async/resumption.h"
#include "platform/async/sleep.h"

namespace qm {
namespace {

// Waits for the first of `conditions` on a descriptor, as sleepFor waits for time: the source
// goes with the awaiter, so a frame destroyed while it waits is never resumed.
class FdEvent {
 public:
  FdEvent(int fd, GIOCondition conditions) noexcept : _fd(fd), _conditions(conditions) {}
  FdEvent(const FdEvent&) = delete;
  FdEvent& operator=(const FdEvent&) = delete;
  ~FdEvent() {
    if (_source) {
      g_source_destroy(_source);
      g_source_unref(_source);
    }
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    _waiter = h;
    _source = g_unix_fd_source_new(_fd, _conditions);
    g_source_set_callback(_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&FdEvent::fire)), this,
                          nullptr);
    g_source_attach(_source, g_main_context_get_thread_default());
  }
  void await_resume() const noexcept {}

 private:
  static gboolean fire(gint, GIOCondition, gpointer data) noexcept {
    auto* self = static_cast<FdEvent*>(data);
    // Released here: GLib destroys a source whose callback says REMOVE.
    g_source_unref(self->_source);
    self->_source = nullptr;
    detail::resumeFromOutside(self->_waiter);
    return G_SOURCE_REMOVE;
  }
  int _fd;
  GIOCondition _conditions;
  GSource* _source = nullptr;
  std::coroutine_handle<> _waiter;
};

}  // namespace

AnswerCheck::AnswerCheck(std::string counterPath, std::function<UniqueFd()> probe,
                         std::function<void(bool answers)> onVerdict, Timing timing)
    : _counterPath(std::move(counterPath)),
      _probe(std::move(probe)),
      _onVerdict(std::move(onVerdict)),
      _timing(timing) {}

// Its waits end with it: no reading runs into a check that is gone.
AnswerCheck::~AnswerCheck() { stop(); }

void AnswerCheck::start() {
  stop();
  _last = counter();
  _baseline = _last;
  _judged = false;
  _live = std::make_shared<bool>(true);
  _scope.emplace();
  probe();
  _scope->spawn(_readings(_live));
}

void AnswerCheck::stop() {
  if (_live) *_live = false;
  _live.reset();
  // Called from inside a reading too (a verdict's listener): the scopes then end their frames
  // once that reading gives control back, and it touches nothing of the check before.
  _probeWait.reset();
  _scope.reset();
  _probeFd = UniqueFd();
}

Task<void> AnswerCheck::_readings(std::shared_ptr<bool> live) {
  while (*live) {
    co_await sleepFor(_interval);
    if (!*live) co_return;
    tick();
  }
}

Task<void> AnswerCheck::_heard(std::shared_ptr<bool> live, int fd) {
  co_await FdEvent(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_OUT | G_IO_ERR | G_IO_HUP));
  if (*live) tick();
}

void AnswerCheck::probe() {
  _probeWait.reset();
  _probeFd = UniqueFd();  // the last probe's connection goes first
  _probeFd = _probe();
  _since = g_get_monotonic_time();
  _interval = std::min(_timing.firstPollMs, _timing.pollMs);
  if (!_probeFd.valid() || !_live) return;
  // A connection that hears back has received through the tunnel: the counter has grown by
  // then, and reading it at once spares the wait for the next reading. One event is enough
  // (a connected socket stays writable); a local error reads an unchanged counter.
  _probeWait.emplace();
  _probeWait->spawn(_heard(_live, _probeFd.get()));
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
