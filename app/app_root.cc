/*
 * Puts the first screen in the current view host: the theme goes in first, then a navigator's
 * widget becomes the content and the splash is pushed; without a host nothing happens.
 */
#include "app/app_root.h"

#include <memory>

#include "app/screens/splash_screen.h"
#include "platform/platform.h"
#include "platform/ui/navigator.h"
#include "platform/ui/theme.h"
#include "platform/view/view_host.h"

namespace qm::app {

void runAppRoot(bool autostart) {
  auto* host = ViewHost::current();
  if (!host) return;
  theme::install();
  if (auto* w = host->window()) w->set_title("Quenmarrow");
  static Navigator navigator;  // lives as long as the process
  Navigator::setCurrent(&navigator);
  host->setContent(navigator.widget());
  navigator.push(std::make_shared<SplashScreen>(autostart));
}

}  // namespace qm::app
