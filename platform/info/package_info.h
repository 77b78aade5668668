// The application's version and build number, from the build settings.
#pragma once

#include <string>

#include "platform/async/task.h"

namespace qm {

struct PackageInfoData {
  std::string appName;
  std::string packageName;
  std::string version;
  std::string buildNumber;
};

class PackageInfo {
 public:
  virtual ~PackageInfo() = default;
  virtual Task<PackageInfoData> get() = 0;
  // The one from the build settings, also before any plugin registration.
  static PackageInfo& builtIn();
};

}  // namespace qm
