// The icons the client draws come with it: PNGs at 1x and 2x, built into the application
// library (assets/ui/, tools/make-ui-icons.sh), never the desktop's icon theme. A theme's icon
// may be an SVG, and one SVG would bring GTK's SVG loader (librsvg and libxml2, megabytes)
// into a process that otherwise never needs it; our own are also the same on every desktop.
//
// GTK finds them by name as part of the hicolor theme, in its symbolic form: it colours them
// with the widget's CSS colour and picks the 2x picture on a 2x screen by itself. The names are
// our own, so no installed theme has a picture of the same name to put in their place.
#pragma once

namespace qm::icons {

// 16 px, the size of an icon in a button.
inline constexpr const char* kSettings = "quenmarrow-settings-symbolic";
inline constexpr const char* kBack = "quenmarrow-back-symbolic";
inline constexpr const char* kPanDown = "quenmarrow-pan-down-symbolic";
inline constexpr const char* kAdd = "quenmarrow-add-symbolic";
inline constexpr const char* kRemove = "quenmarrow-remove-symbolic";
// 24 px, the large toolbar size of the notices.
inline constexpr const char* kInformation = "quenmarrow-information-symbolic";
inline constexpr const char* kWarning = "quenmarrow-warning-symbolic";

// Where the pictures are in the process's resources: icons/ (the named icons above) and
// theme/ (the theme's CSS images).
inline constexpr const char* kResourcePath = "/quenmarrow/ui";

// Makes the named icons known to the default screen's icon theme. Once per process; every
// widget that shows one of them calls it, so it needs no other set-up first.
void ensureAvailable();

}  // namespace qm::icons
