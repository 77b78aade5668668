// Where things are on this machine.
#pragma once

#include <string>

namespace qm {

// The resolved path of the running executable (links resolved).
std::string executablePath();
// Its directory: executablePath() without its last component.
std::string executableDir();
// The system's temporary directory (TMPDIR, else /tmp), without a trailing slash.
std::string tempDir();
// Milliseconds since the Unix epoch.
long long nowMillis();

}  // namespace qm
