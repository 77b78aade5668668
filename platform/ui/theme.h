// The dark theme and its colours.
#pragma once

#include <string>

namespace qm::theme {

inline constexpr const char* kBackground = "#0F1318";  // 0xFF0F1318
inline constexpr const char* kSeed = "#3B82F6";        // 0xFF3B82F6
inline constexpr const char* kSurface = "#1A2029";
inline constexpr const char* kText = "#E8ECF2";
inline constexpr const char* kGrey = "#8899AA";
inline constexpr const char* kAmber = "#FFC107";
inline constexpr const char* kGreen = "#4CAF50";
inline constexpr const char* kRed = "#FF5555";

// Installs the dark theme for the whole application (once).
void install();

// Makes the dark variant of the desktop's theme the one GTK loads first. For the host, before
// anything starts GTK (the application's registration does): otherwise GTK parses the light
// variant at start-up and all of the dark one again when install() asks for it, which was a
// third of the time to the first frame.
void preferDarkFromTheStart();

}  // namespace qm::theme
