#include "app/services/tunnel_status.h"

namespace qm {
namespace {

using Goal = TunnelFacts::Goal;
using Work = TunnelFacts::Work;

TunnelStatus stateOf(const TunnelFacts& f) {
  const bool upUnderWay = (f.waiting && f.waiting->up) || f.work == Work::up;
  const bool downUnderWay = (f.waiting && !f.waiting->up) || f.work == Work::down;
  // A tunnel that is there carries the failure of whatever last failed around it; an up's
  // failure is the error state's own.
  const std::string aroundIt = f.failure && f.failure->step != TunnelFailure::Step::up ? f.failure->text : "";

  if (f.goal == Goal::up && (upUnderWay || (f.lost && !f.interface))) return {VpnState::connecting, {}};
  if (f.goal == Goal::down && downUnderWay) {
    // What is there stays what it was until it is gone: a cancelled connect never shows
    // "connected", a tunnel going down shows "connected" until it has.
    if (f.interface && f.established) return {VpnState::connected, aroundIt};
    if (f.interface || f.work == Work::up) return {VpnState::connecting, {}};
  }
  if (f.interface) return {VpnState::connected, aroundIt};
  if (f.goal == Goal::up && f.failure && f.failure->step == TunnelFailure::Step::up)
    return {VpnState::error, f.failure->text};
  return {VpnState::disconnected, {}};
}

}  // namespace

TunnelStatus deriveStatus(const TunnelFacts& facts) {
  TunnelStatus status = stateOf(facts);
  status.silent = status.state == VpnState::connected && facts.answers == false;
  status.lost = status.state == VpnState::connecting && facts.lost;
  return status;
}

std::string statusText(const TunnelStatus& status) {
  switch (status.state) {
    case VpnState::connecting: return "connecting";
    case VpnState::connected: return "connected";
    case VpnState::error: return "error: " + status.error;
    case VpnState::disconnected: break;
  }
  return "disconnected";
}

}  // namespace qm
