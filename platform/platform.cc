/*
 * Builds the one Platform on first use and shares it.
 */
#include "platform/platform.h"

namespace qm {

Platform& Platform::get() {
  static Platform platform;
  return platform;
}

}  // namespace qm
