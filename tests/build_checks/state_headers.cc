// Built with GLib but without GTK on the include path: a screen state that pulls in gtkmm,
// directly or through another header, stops the build here.
#include "app/screens/bypass_apps_section_state.h"
#include "app/screens/home_screen_state.h"
#include "app/screens/login_screen_state.h"
#include "app/screens/settings_screen_state.h"
#include "app/screens/splash_state.h"
#include "app/screens/update_dialog_state.h"
#include "platform/ui/screen_state.h"

#if defined(__GTK_H__) || defined(_GTKMM_H)
#error "a screen state header includes GTK"
#endif
