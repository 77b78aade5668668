#include "platform/ui/icons.h"

#include <gtk/gtk.h>

#include <string>

namespace qm::icons {

void ensureAvailable() {
  static bool added = false;
  if (added) return;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;  // no display: nothing is drawn either
  added = true;
  gtk_icon_theme_add_resource_path(theme, (std::string(kResourcePath) + "/icons").c_str());
}

}  // namespace qm::icons
