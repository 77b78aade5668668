// The installed applications as GIO finds them, for one test process: a private user data
// folder whose applications/ the test fills, and in place of the system's data folders one that
// keeps only what drawing needs (the MIME database that picture loading sniffs with, the icon
// themes, the settings schemas), so the machine's own applications never show. GLib reads these
// variables once, at its first look (GTK's start looks): call before anything starts GTK or GIO.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qm::test {

// Gives the folder that holds the test's desktop entries.
inline std::string usePrivateApplications(const std::string& scratch) {
  namespace fs = std::filesystem;
  const std::string home = scratch + "/data-home";
  const std::string system = scratch + "/data-system";
  fs::create_directories(home + "/applications");
  fs::create_directories(system);
  for (const char* kept : {"mime", "icons", "glib-2.0", "themes"})
    if (fs::exists(std::string("/usr/share/") + kept) && !fs::exists(system + "/" + kept))
      fs::create_directory_symlink(std::string("/usr/share/") + kept, system + "/" + kept);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  setenv("XDG_DATA_DIRS", system.c_str(), 1);
  return home + "/applications";
}

}  // namespace qm::test
