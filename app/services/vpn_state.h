// The home screen's view of the tunnel, mapped from the status texts of VpnService.
#pragma once

namespace qm {

// Only equality of values is used.
enum class VpnState { disconnected, connecting, connected, error };

}  // namespace qm
