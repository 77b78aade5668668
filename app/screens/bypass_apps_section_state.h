// The settings section "Приложения без VPN", its state: the chosen applications as their
// desktop entries describe them, whether the machine can run them around the tunnel at all,
// the picker of installed applications with its search, and the launches. No GTK here; the
// view (bypass_apps_section.h) reflects it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/bypass_apps.h"
#include "platform/async/task.h"
#include "platform/ui/screen_state.h"

namespace qm::app {

inline constexpr const char* kBypassTitle = "Приложения без VPN";
inline constexpr const char* kBypassSubtitle =
    "Эти приложения и всё, что они запускают, выходят в интернет напрямую, мимо туннеля. DNS — системный: пока "
    "VPN включён, это DNS туннеля.";
inline constexpr const char* kBypassAdd = "Добавить приложение";
inline constexpr const char* kBypassLaunch = "Запустить";
inline constexpr const char* kBypassRemove = "Убрать";
inline constexpr const char* kBypassNotInstalled = "Приложение не установлено";
inline constexpr const char* kBypassSearch = "Поиск приложения";
inline constexpr const char* kBypassNothingFound = "Ничего не найдено";

// Everything the section reaches outside itself; anything left empty is the real one.
struct BypassAppsDependencies {
  std::function<std::optional<std::string>()> unavailableReason;
  std::function<Task<std::optional<std::string>>(DesktopApp)> launch;
  // Shows a red message at the bottom of the window.
  std::function<void(const std::string&)> showMessage;
};

struct BypassAppRow {
  std::string id;
  std::string name;  // the entry's name, or its id when the entry is gone
  std::string icon;
  bool installed = false;
  friend bool operator==(const BypassAppRow&, const BypassAppRow&) = default;
};

class BypassAppsSectionState : public ScreenState, public std::enable_shared_from_this<BypassAppsSectionState> {
 public:
  explicit BypassAppsSectionState(BypassAppsDependencies deps = {});

  const std::vector<BypassAppRow>& rows() const { return _rows; }
  const std::optional<std::string>& unavailable() const { return _unavailable; }
  bool loading() const { return _loading; }
  // The controls that start or change anything are there only where it can work.
  bool usable() const { return !_loading && !_unavailable; }

  // The picker: what matches the search, the chosen ones left out.
  bool pickerOpen() const { return _pickerOpen; }
  const std::string& query() const { return _query; }
  const std::vector<DesktopApp>& candidates() const { return _candidates; }

  void start();
  void openPicker();
  void setQuery(const std::string& query);
  void closePicker();
  void add(const std::string& id);
  void remove(const std::string& id);
  void launch(const std::string& id);

  Task<void> _load();
  Task<void> _store(std::vector<std::string> ids);
  Task<void> _launch(DesktopApp app);

 private:
  void refilter();
  std::vector<std::string> ids() const;

  BypassAppsDependencies _deps;
  std::vector<BypassAppRow> _rows;
  std::optional<std::string> _unavailable;
  bool _loading = true;
  bool _pickerOpen = false;
  std::string _query;
  std::vector<DesktopApp> _installed;
  std::vector<DesktopApp> _candidates;
};

}  // namespace qm::app
