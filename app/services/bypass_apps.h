// The applications the user chose to run around the tunnel: desktop-entry IDs kept under the
// preference `bypass_apps` (a JSON array of texts, in the order they were added), what each
// entry says (name, icon, command), the installed entries to choose from, and a launch through
// the launcher (bypass_launcher.h). No GTK here: GIO reads the desktop entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/async/broadcast.h"
#include "platform/async/task.h"

namespace qm {

struct DesktopApp {
  std::string id;                    // "org.gnome.Calculator.desktop"
  std::string name;                  // the entry's Name, in the user's language
  std::string icon;                  // the entry's icon as GIO writes it (g_icon_to_string), or empty
  std::vector<std::string> command;  // Exec, parsed, its field codes dropped
  friend bool operator==(const DesktopApp&, const DesktopApp&) = default;
};

class BypassApps {
 public:
  static constexpr const char* kPreferenceKey = "bypass_apps";

  // The chosen IDs; none when nothing is stored or the stored text is not a list of texts.
  static Task<std::vector<std::string>> chosen();
  // Stores the IDs and tells every listener of changes().
  static Task<void> setChosen(std::vector<std::string> ids);
  // Told after every setChosen, so the tray's menu follows the settings.
  static Broadcast<int>& changes();

  // What the installed entry `id` says, or nothing when there is no such entry (uninstalled).
  static std::optional<DesktopApp> describe(const std::string& id);
  // Every entry shown in menus that can be started, by name.
  static std::vector<DesktopApp> installed();
  // The entries whose name holds `query` (case folded); all for an empty query.
  static std::vector<DesktopApp> matching(const std::vector<DesktopApp>& apps, const std::string& query);
  // An Exec value as an argument list: split as a shell would, field codes (%f %U …) dropped,
  // "%%" kept as "%". Empty when it cannot be parsed.
  static std::vector<std::string> commandOf(const std::string& exec);

  // Builds with test hooks: the entries are these folders' *.desktop files (the ID is the file's
  // name), in place of the ones GIO finds through the data folders it read at the process's
  // start (GTK's start reads them before any test can point them elsewhere).
  static void useApplicationFoldersForTesting(std::vector<std::string> folders);

  // Starts the app around the tunnel. Gives the text to show: the launcher's reason when it
  // failed, the hand-over note when the program ended at once, nothing while it runs.
  static Task<std::optional<std::string>> launch(DesktopApp app);
};

}  // namespace qm
