// Whether the tunnel answers. The tunnel tool brings the interface up whether or not the
// server ever answers (a blocked way, a server that is down, a wrong key), so after every up,
// every move of the bypass routes and every wake from sleep a small probe goes through the
// tunnel and the interface's receive counter is watched. Any growth is an answer: the kernel's
// WireGuard counts the server's handshake replies there, a userspace tunnel the probe's reply.
//
//   start ── probe, watch ──► growth within `firstMs` ───────────────► answers (no timer left)
//                │
//                └─ none ──► does not answer ── probe again every `retryMs`,
//                                                until the first growth ──► answers
//
// The counter is read when the probe's own connection hears back (its handshake completes or
// is refused: something came through the tunnel), and on a timer besides, for a server that
// answers the tunnel but not the probe. No root is needed and nothing runs while the tunnel
// answers: the timer and the watch exist only while a check is waiting.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "platform/async/async_scope.h"
#include "platform/async/task.h"

namespace qm {

class AnswerCheck {
 public:
  struct Timing {
    unsigned firstMs = 5000;  // an answer within this means the tunnel works
    unsigned retryMs = 2000;  // while there is none, a new probe this often
    unsigned pollMs = 100;    // how often the counter is read while waiting: at first every
                              // `firstPollMs` (an answer comes soon after a probe, or late), then
                              // doubling up to this
    unsigned firstPollMs = 5;
  };
  // `counterPath`: the interface's rx_bytes. `probe` sends one probe through the tunnel and
  // gives what must stay open while its answer may come. `onVerdict` hears each conclusion:
  // false once a check has waited `firstMs` in vain, true at the first answer.
  AnswerCheck(std::string counterPath, std::function<UniqueFd()> probe, std::function<void(bool answers)> onVerdict,
              Timing timing);
  AnswerCheck(std::string counterPath, std::function<UniqueFd()> probe, std::function<void(bool answers)> onVerdict)
      : AnswerCheck(std::move(counterPath), std::move(probe), std::move(onVerdict), Timing{}) {}
  ~AnswerCheck();
  AnswerCheck(const AnswerCheck&) = delete;
  AnswerCheck& operator=(const AnswerCheck&) = delete;

  // A new check, whatever the last one found (a running one is replaced).
  void start();
  // No more checking until the next start.
  void stop();
  // A check is waiting for an answer (its readings go on).
  bool waiting() const { return _live != nullptr; }

 private:
  // The readings of one check: each after the last's interval, until an answer or a stop.
  // `live` goes false when the check is stopped, replaced or destroyed, which a listener may
  // do from inside a verdict: nothing of the check is touched after that.
  Task<void> _readings(std::shared_ptr<bool> live);
  // One event of the probe's connection (once: a connected socket stays writable).
  Task<void> _heard(std::shared_ptr<bool> live, int fd);
  void tick();
  void probe();
  std::uint64_t counter() const;

  std::string _counterPath;
  std::function<UniqueFd()> _probe;
  std::function<void(bool)> _onVerdict;
  Timing _timing;
  std::shared_ptr<bool> _live;  // the check under way, if any
  unsigned _interval = 0;  // the wait before the next reading
  UniqueFd _probeFd;
  std::uint64_t _baseline = 0;
  std::uint64_t _last = 0;
  gint64 _since = 0;     // when the current wait began (monotonic microseconds)
  bool _judged = false;  // this check has said "no answer" already
  // The wait for the current probe's connection: a new probe, or the end of the check, ends it
  // before its descriptor closes.
  std::optional<AsyncScope> _probeWait;
  // The check's readings; the destructor ends them.
  std::optional<AsyncScope> _scope;
};

// Opens a TCP connection to `address`:`port` bound to the interface `device`, without waiting
// for it: its handshake is the probe. An invalid descriptor when it cannot even be sent.
UniqueFd probeThrough(const std::string& device, const std::string& address, std::uint16_t port);

// Where a probe of `config` goes: the first IPv4 name server of its DNS lines (they are meant
// to be reached through the tunnel), else `fallback`.
std::string probeTargetOf(std::string_view config, const std::string& fallback);

}  // namespace qm
