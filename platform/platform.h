// The process-wide registry of platform facilities, filled by the host's plugin registration
// before the application starts. app/ and core/ reach facilities only through it or through
// their constructors, never through GTK globals.
#pragma once

namespace qm {

class WindowFacility;
class TrayFacility;
class UrlOpener;
class ScreenInfo;
class PackageInfo;

class Platform {
 public:
  static Platform& get();

  WindowFacility* window() const { return window_; }
  TrayFacility* tray() const { return tray_; }
  UrlOpener* urlOpener() const { return urlOpener_; }
  ScreenInfo* screenInfo() const { return screenInfo_; }
  PackageInfo* packageInfo() const { return packageInfo_; }

  void setWindow(WindowFacility* f) { window_ = f; }
  void setTray(TrayFacility* f) { tray_ = f; }
  void setUrlOpener(UrlOpener* f) { urlOpener_ = f; }
  void setScreenInfo(ScreenInfo* f) { screenInfo_ = f; }
  void setPackageInfo(PackageInfo* f) { packageInfo_ = f; }

 private:
  WindowFacility* window_ = nullptr;
  TrayFacility* tray_ = nullptr;
  UrlOpener* urlOpener_ = nullptr;
  ScreenInfo* screenInfo_ = nullptr;
  PackageInfo* packageInfo_ = nullptr;
};

}  // namespace qm
