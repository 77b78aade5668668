// Opens a web address in the user's browser.
#pragma once

#include <string>

#include "platform/async/task.h"

namespace qm {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // True when a browser was started for the address.
  virtual Task<bool> open(std::string url) = 0;
};

class GioUrlOpener : public UrlOpener {
 public:
  Task<bool> open(std::string url) override;
};

}  // namespace qm
