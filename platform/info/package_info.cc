/*
 * Serves build-time constants through the asynchronous PackageInfo interface; get() itself awaits
 * nothing.
 */
#include "platform/info/package_info.h"

#include "platform/build_settings.h"

namespace qm {
namespace {

class BuiltInPackageInfo : public PackageInfo {
 public:
  Task<PackageInfoData> get() override {
    PackageInfoData d;
    d.appName = "Quenmarrow VPN";
    d.packageName = build::kApplicationId;
    d.version = build::kVersion;
    d.buildNumber = build::kBuildNumber;
    co_return d;
  }
};

}  // namespace

PackageInfo& PackageInfo::builtIn() {
  // Built on the first call, with thread-safe initialisation, and shared by later callers.
  static BuiltInPackageInfo info;
  return info;
}

}  // namespace qm
