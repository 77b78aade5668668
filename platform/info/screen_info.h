// Display geometry for the window facility.
#pragma once

namespace qm {

struct ScreenGeometry {
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  virtual ScreenGeometry primary() const = 0;
};

}  // namespace qm
