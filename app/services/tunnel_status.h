// What the tunnel is, and the facts it is derived from.
//
// The tunnel's owner (VpnService) keeps facts, not a state: what the user last asked for (the
// wish) and the wish the driver has not taken up yet, which privileged work is under way,
// whether the interface exists (the kernel's word), whether it is lost, the kill switch,
// whether the server answers, and the one failure that is news. `deriveStatus` turns them into
// what listeners are told, first match wins:
//
//   an up wished and under way (or lost, no interface)  connecting   (lost: beside it)
//   a down wished and under way, the tunnel that came
//     up (or was found up) still there                  connected    (it is, until it is gone)
//   a down under way, a cancelled up's tunnel there     connecting   (never "connected")
//   the interface exists                                connected    (the failure of a down,
//                                                                     block, move of the routes
//                                                                     or resolver as its error;
//                                                                     silent beside it)
//   an up wished that failed                            error
//   otherwise                                           disconnected
//
//                 connect               up ended, interface there
//   disconnected ─────────► connecting ─────────────────────────► connected
//        ▲  ▲                 │      │ up failed                     │   │
//        │  │ down ended,     │      ▼                               │   │ down refused or
//        │  │ interface gone  │    error ──connect──► connecting     │   │ failed: stays
//        │  └─────────────────┘                                      │   │ connected, with
//        │     disconnect                                            │   │ the reason
//        └──────────── disconnect, or the interface gone ────────────┘   │
//   interface appeared while no command runs (boot unit, a terminal) ───►┘
//   kill switch on, interface gone unwished: connecting (lost) ── back ──► connected
//
// The function is pure: a table test feeds it facts and no process runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/services/vpn_state.h"

namespace qm {

// What the tunnel is, as listeners see it.
struct TunnelStatus {
  VpnState state = VpnState::disconnected;
  // error: why the tunnel did not come up. connected: why the last disconnect did not take it
  // down, or why the bypass routes could not be moved to a new default route (empty when
  // nothing failed).
  std::string error;
  // connected: the tunnel is up but the server has not answered through it (a blocked way, a
  // server that is down, a wrong key). Beside the state, which stays "connected".
  bool silent = false;
  // connecting: the tunnel went without the user's wish while the kill switch is on; nothing
  // leaves the machine until it is back (or the user disconnects).
  bool lost = false;
  bool operator==(const TunnelStatus&) const = default;
};

// "connecting", "connected", "disconnected", or "error: " and the message.
std::string statusText(const TunnelStatus& status);

// One wish of the user's: the tunnel up with a configuration, or down.
struct TunnelWish {
  bool up = false;
  std::string config;
  std::vector<std::string> bypass;
};

// Which step of the tunnel's work failed, and how, in one line.
struct TunnelFailure {
  enum class Step { up, down, block, reroute, resolver };
  Step step = Step::up;
  std::string text;
  bool operator==(const TunnelFailure&) const = default;
};

struct TunnelFacts {
  enum class Goal { none, up, down };
  // The privileged work under way (none while the driver waits or looks around).
  enum class Work { idle, up, down, reroute, resolver, cleanup, block };

  Goal goal = Goal::none;              // the user's last wish
  std::optional<TunnelWish> waiting;   // a wish the driver has not taken up yet; a newer one replaces it
  Work work = Work::idle;
  bool interface = false;              // the kernel's word: the tunnel's interface exists
  bool established = false;            // it came up as wished, or was found up while nothing ran
  bool lost = false;                   // gone unwished while the kill switch held: coming back
  bool killSwitch = false;
  std::optional<bool> answers;         // the server answers through it; nothing until a check concluded
  std::optional<TunnelFailure> failure;

  bool operator==(const TunnelFacts&) const = default;
};

TunnelStatus deriveStatus(const TunnelFacts& facts);

}  // namespace qm
