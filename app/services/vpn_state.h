// The tunnel's state as the program compares it: VpnService derives it from its facts
// (deriveStatus), and screens and the tray read it from the published TunnelStatus.
#pragma once

namespace qm {

// Only equality of values is used.
enum class VpnState { disconnected, connecting, connected, error };

}  // namespace qm
