#include "platform/ui/theme.h"

#include <gtkmm.h>

#include <string>

#include "platform/ui/icons.h"

namespace qm::theme {
namespace {

// Colours generated from the seed colour: the accent and its tints, on the background.
const char* kCss = R"css(
.qm-root, .qm-screen { background-color: #0F1318; color: #E8ECF2; }
.qm-screen label { color: #E8ECF2; }
.qm-screen label.qm-switch-subtitle { color: #8899AA; }
.qm-topbar { background-color: #151B23; border-bottom: 1px solid #222A35; min-height: 48px; padding: 0 8px; }
.qm-topbar .qm-title { font-weight: bold; font-size: 16px; }
.qm-topbar button { background: none; border: none; border-image: none; outline-color: transparent; box-shadow: none; color: #E8ECF2; min-width: 36px; min-height: 36px; border-radius: 18px; }
.qm-topbar button:hover { background-color: rgba(59,130,246,0.15); }
.qm-heading { font-size: 26px; font-weight: bold; }
.qm-subtitle, .qm-screen label.qm-subtitle, .qm-screen label.qm-grey, .qm-screen label.qm-field-label { color: #8899AA; }
.qm-small { font-size: 12px; }
.qm-grey { color: #8899AA; }
.qm-red, .qm-screen label.qm-red { color: #FF5555; }
.qm-green, .qm-screen label.qm-green { color: #4CAF50; }
.qm-section-title { font-weight: bold; font-size: 15px; }
.qm-product-name { font-weight: bold; font-size: 15px; }
.qm-field-label { color: #8899AA; font-size: 12px; margin-bottom: 2px; }
.qm-entry { background-color: #1A2029; color: #E8ECF2; border: 1px solid transparent; border-radius: 10px; padding: 10px 12px; box-shadow: none; caret-color: #E8ECF2; }
.qm-entry:focus { border-color: #3B82F6; }
.qm-primary { background-image: none; background-color: #3B82F6; color: #FFFFFF; border: none; border-radius: 10px; padding: 10px 16px; font-weight: bold; box-shadow: none; text-shadow: none; }
.qm-primary label { color: #FFFFFF; }
.qm-primary:hover { background-color: #4B8FF7; }
.qm-primary:disabled { background-color: rgba(59,130,246,0.55); }
.qm-link { background: none; border: none; box-shadow: none; padding: 0; min-height: 0; color: #3B82F6; }
.qm-link label { color: #3B82F6; }
.qm-link:hover label { text-decoration-line: underline; }
.qm-text-button { background: none; border: none; box-shadow: none; color: #3B82F6; font-weight: bold; }
.qm-text-button label { color: #3B82F6; }
.qm-danger-outline { background: none; border: 1px solid #FF5555; border-radius: 10px; color: #FF5555; padding: 10px 16px; box-shadow: none; }
.qm-danger-outline label { color: #FF5555; }
.qm-error-box { background-color: rgba(255,85,85,0.12); border-radius: 10px; padding: 10px 12px; }
.qm-error-box label { color: #FF5555; }
.qm-notice-box { border: 1px solid #FFC107; background-color: rgba(255,193,7,0.08); border-radius: 10px; padding: 10px 12px; }
.qm-notice-box label, .qm-notice-box image { color: #FFC107; }
.qm-toast { background-color: #D32F2F; color: #FFFFFF; border-radius: 8px; padding: 10px 14px; margin: 12px; }
.qm-toast label { color: #FFFFFF; }
.qm-divider { background-color: #222A35; min-height: 1px; }
.qm-switch-title { font-size: 14px; }
.qm-switch-subtitle { color: #8899AA; font-size: 12px; }
switch { background-color: #2A3341; border-color: #2A3341; }
switch:checked { background-color: #3B82F6; border-color: #3B82F6; }
switch slider { background-color: #E8ECF2; }
checkbutton label { color: #E8ECF2; }
check { background-color: #1A2029; border-color: #3B4656; }
check:checked { background-color: #3B82F6; border-color: #3B82F6; color: #FFFFFF; }
combobox button { background-color: #1A2029; background-image: none; color: #E8ECF2; border: 1px solid #2A3341; border-radius: 10px; padding: 8px 12px; box-shadow: none; }
combobox button label { color: #E8ECF2; }
spinner { color: #3B82F6; }
.qm-primary spinner { color: #FFFFFF; }
dialog, messagedialog, .qm-dialog { background-color: #1A2029; color: #E8ECF2; }
dialog label, .qm-dialog label { color: #E8ECF2; }
.qm-badge { border-radius: 16px; padding: 6px 14px; }
.qm-badge .qm-badge-dot { font-size: 10px; }
.qm-badge .qm-badge-label { font-weight: bold; font-size: 13px; }
.qm-badge-disconnected { background-color: rgba(136,153,170,0.15); }
.qm-badge-disconnected label { color: #8899AA; }
.qm-badge-connecting { background-color: rgba(255,193,7,0.15); }
.qm-badge-connecting label { color: #FFC107; }
.qm-badge-connected { background-color: rgba(76,175,80,0.15); }
.qm-badge-connected label { color: #4CAF50; }
.qm-badge-error { background-color: rgba(255,85,85,0.15); }
.qm-badge-error label { color: #FF5555; }
.qm-power { background: none; border: none; box-shadow: none; padding: 0; }
/* The keyboard focus: a solid ring in the accent colour around the control, as GNOME's own
   apps draw it, shown only once the keyboard is in use. The drawn power button draws it too.
   A switch draws no outline of its own (the theme only dashes its knob): its ring is a
   shadow, with a gap in the colour of the screen behind it. */
button:focus, checkbutton:focus, combobox button:focus, .qm-power:focus {
  outline-color: rgba(59,130,246,0.6); outline-style: solid; outline-width: 2px; outline-offset: 2px;
}
button:focus, combobox button:focus { -gtk-outline-radius: 12px; }
checkbutton:focus { outline-offset: 0; -gtk-outline-radius: 6px; }
.qm-power:focus { outline-width: 3px; outline-offset: 4px; -gtk-outline-radius: 50%; }
.qm-topbar button:focus { -gtk-outline-radius: 20px; }
.qm-link:focus { -gtk-outline-radius: 4px; }
switch:focus { box-shadow: 0 0 0 2px #0F1318, 0 0 0 4px rgba(59,130,246,0.6); }
switch:focus slider { outline-color: transparent; }
progressbar trough { background-color: #2A3341; min-height: 6px; border-radius: 3px; }
progressbar progress { background-color: #3B82F6; min-height: 6px; border-radius: 3px; }
)css";

// The theme's pictures are our own PNGs (platform/ui/icons.h), never the icon theme's SVGs: the
// check mark and the spinners are drawn at the exact size of each use from a picture of that
// size, in the colour the CSS above gives them (GTK 3 recolours no picture it picks by scale).
// GTK stretches such a picture over the spinner's whole area: every spinner is a centred square
// of its picture's size (36 px large, 28 px, 24 px in a blue button).
std::string pictureCss() {
  const std::string theme = std::string("resource://") + icons::kResourcePath + "/theme/";
  auto scaled = [&](const std::string& picture) {
    return "-gtk-scaled(url(\"" + theme + picture + ".png\"), url(\"" + theme + picture + "@2.png\"))";
  };
  return "check:checked { -gtk-icon-source: " + scaled("check-14") + "; }\n" +
         "combobox arrow { -gtk-icon-source: -gtk-icontheme(\"" + icons::kPanDown + "\"); }\n" +
         "spinner { -gtk-icon-source: " + scaled("spinner-accent-28") + "; }\n" +
         "spinner.qm-spinner-large { -gtk-icon-source: " + scaled("spinner-accent-36") + "; }\n" +
         ".qm-primary spinner { -gtk-icon-source: " + scaled("spinner-white-24") + "; }\n";
}

}  // namespace

void preferDarkFromTheStart() {
  // GTK gives every setting its declared default when it makes the settings object, and loads
  // the theme variant they name right then. Declaring "dark" the default before that happens
  // makes the dark variant the first and only one loaded. A desktop's own setting (settings.ini)
  // still overrides it; install() then asks for dark as before.
  GParamSpec* pspec =
      g_object_class_find_property(G_OBJECT_CLASS(g_type_class_ref(GTK_TYPE_SETTINGS)), "gtk-application-prefer-dark-theme");
  if (G_IS_PARAM_SPEC_BOOLEAN(pspec)) G_PARAM_SPEC_BOOLEAN(pspec)->default_value = TRUE;
}

void install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  icons::ensureAvailable();
  // Set only when it is not: every setting of it, even to the value it has, reloads the theme.
  auto settings = Gtk::Settings::get_default();
  if (settings && !settings->property_gtk_application_prefer_dark_theme())
    settings->property_gtk_application_prefer_dark_theme() = true;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kCss + pictureCss());
  auto screen = Gdk::Screen::get_default();
  if (screen) Gtk::StyleContext::add_provider_for_screen(screen, provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace qm::theme
