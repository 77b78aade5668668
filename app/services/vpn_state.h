// The home screen's view of the tunnel, derived from the status texts of VpnService.
#pragma once

namespace qm {

// Only equality is used; the order of declaration is kept for readers of older code.
enum class VpnState { disconnected, connecting, connected, error };

}  // namespace qm
