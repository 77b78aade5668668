// The per-user preferences store: one flat JSON object in
// $XDG_CONFIG_HOME/quenmarrow_vpn/preferences.json (~/.config/... when unset), directory 0700
// and file 0600 from creation on.
//
// Reads come from memory, so a write is visible to the next read at once. Writes are
// coalesced (every write of one turn of the main loop makes one disk write) and atomic
// (temporary file, flush, rename). A damaged file is moved aside and the store starts empty.
//
// Secret keys (which ones, the application says when it sets the store up) go to the
// desktop's Secret Service when one runs on the session bus, and stay in the file only when
// none is there.
// Values are never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/async/task.h"

namespace qm {

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  // The process-wide store, opened on first use.
  static PreferencesStore& instance();

  virtual Task<std::optional<std::string>> getString(std::string key) = 0;
  virtual Task<std::optional<int64_t>> getInt(std::string key) = 0;
  virtual Task<std::optional<bool>> getBool(std::string key) = 0;
  // A failing write is raised to the caller (one that waits for it).
  virtual Task<void> setString(std::string key, std::string value) = 0;
  virtual Task<void> setInt(std::string key, int64_t value) = 0;
  virtual Task<void> setBool(std::string key, bool value) = 0;
  virtual Task<void> remove(std::string key) = 0;
};

}  // namespace qm
