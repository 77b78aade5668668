/*
 * Keeps each optional watch behind a pointer that is null while it is off; repeated calls keep a
 * running route, resolver or sleep watch but replace the answer check.
 */
#include "app/services/tunnel_watches.h"

#include <utility>

#include "app/services/tunnel_files.h"

namespace qm {

// The link watch reads the members, as the parameters are already moved from; this needs _where
// and _listeners declared before _link.
TunnelWatches::TunnelWatches(Where where, Listeners listeners)
    : _where(std::move(where)), _listeners(std::move(listeners)), _link(_where.device, _listeners.link) {}

void TunnelWatches::watchRoutes() {
  if (!_routes) _routes = std::make_unique<RouteWatch>(_where.device, _listeners.routes);
}

void TunnelWatches::watchResolver() {
  // Read again even when the watch already runs, so the text now in the file becomes the one later
  // changes are compared with.
  _resolverSeen = tunnel_files::readText(_where.resolvConf);
  if (_resolver) return;
  _resolver = std::make_unique<FileWatch>(_where.resolvConf, _listeners.resolverChanged);
}

bool TunnelWatches::resolverRewritten() const {
  return _resolver && tunnel_files::readText(_where.resolvConf) != _resolverSeen;
}

void TunnelWatches::checkAnswers(const std::optional<std::string>& config) {
  const std::string device = _where.device;
  const std::string target = probeTargetOf(config.value_or(""), "1.1.1.1");
  // The probe captures copies of both texts, so it needs nothing of this object when it runs.
  _answerCheck = std::make_unique<AnswerCheck>(
      _where.netClassDir + "/" + device + "/statistics/rx_bytes",
      [device, target] { return probeThrough(device, target, 53); }, _listeners.verdict, _where.answerTiming);
  if (!_sleep) _sleep = std::make_unique<SleepWatch>(_listeners.wake);
  _answerCheck->start();
}

void TunnelWatches::checkAnswersAgain() {
  if (_answerCheck) _answerCheck->start();
}

void TunnelWatches::tunnelGone() {
  _resolver.reset();
  _resolverSeen.reset();
  _answerCheck.reset();
  _sleep.reset();
}

}  // namespace qm
