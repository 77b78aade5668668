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

  WindowFacility* window() const { return _window; }
  TrayFacility* tray() const { return _tray; }
  UrlOpener* urlOpener() const { return _urlOpener; }
  ScreenInfo* screenInfo() const { return _screenInfo; }
  PackageInfo* packageInfo() const { return _packageInfo; }

  void setWindow(WindowFacility* f) { _window = f; }
  void setTray(TrayFacility* f) { _tray = f; }
  void setUrlOpener(UrlOpener* f) { _urlOpener = f; }
  void setScreenInfo(ScreenInfo* f) { _screenInfo = f; }
  void setPackageInfo(PackageInfo* f) { _packageInfo = f; }

 private:
  WindowFacility* _window = nullptr;
  TrayFacility* _tray = nullptr;
  UrlOpener* _urlOpener = nullptr;
  ScreenInfo* _screenInfo = nullptr;
  PackageInfo* _packageInfo = nullptr;
};

}  // namespace qm
