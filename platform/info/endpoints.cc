/*
 * Picks the control server's base URL, reading the environment afresh on each call.
 */
#include "platform/info/endpoints.h"

#include <cstdlib>

#include "platform/build_settings.h"

namespace qm {

std::string apiBaseUrl() {
  const char* override = std::getenv("QUENMARROW_API_URL");
  if (override && *override) return override;
  return build::kApiUrl;
}

}  // namespace qm
