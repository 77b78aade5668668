/*
 * Holds the chosen applications and the picker that adds to them, and passes launches on to the
 * service. Loading comes first: until it ends without an unavailable reason, the picker does not
 * open and launches are ignored. Edits change the rows in memory at once, then spawn a write of
 * the complete id list. Writes and launches run through carryOn, and a message is shown afterwards
 * if the screen is still mounted.
 */
#include "app/screens/bypass_apps_section_state.h"

#include <algorithm>

#include "app/lasting_work.h"
#include "app/services/bypass_launcher.h"
#include "platform/ui/transient_message.h"

namespace qm::app {

BypassAppsSectionState::BypassAppsSectionState(BypassAppsDependencies deps) : _deps(std::move(deps)) {
  // Empty dependencies are filled here, so _load() and _launch() can use theirs without a check.
  if (!_deps.unavailableReason) _deps.unavailableReason = [] { return BypassLauncher::unavailableReason(); };
  if (!_deps.launch) _deps.launch = [](DesktopApp app) { return BypassApps::launch(std::move(app)); };
  if (!_deps.showMessage) _deps.showMessage = [](const std::string& text) { showTransientMessage(text); };
}

void BypassAppsSectionState::start() { spawn(_load()); }

Task<void> BypassAppsSectionState::_load() {
  // Holds the state alive across the co_await, since members are written after it.
  auto self = shared_from_this();
  std::optional<std::string> reason = _deps.unavailableReason();
  std::vector<std::string> stored;
  try {
    stored = co_await BypassApps::chosen();
  } catch (...) {
    // An unreadable store shows no application; the section still says what it offers.
  }
  std::vector<BypassAppRow> rows;
  for (const std::string& id : stored) {
    // An id without a desktop entry keeps a row, named by the id itself, so the next store does
    // not drop it from the list.
    BypassAppRow row{id, id, "", false};
    if (std::optional<DesktopApp> app = BypassApps::describe(id)) row = {id, app->name, app->icon, true};
    rows.push_back(std::move(row));
  }
  // One setState for all three, so usable() cannot turn true while the rows are still the old
  // ones.
  setState([&] {
    _unavailable = std::move(reason);
    _rows = std::move(rows);
    _loading = false;
  });
}

std::vector<std::string> BypassAppsSectionState::ids() const {
  std::vector<std::string> out;
  for (const BypassAppRow& row : _rows) out.push_back(row.id);
  return out;
}

// With A, B and C installed and B chosen, only A and C are matched against the query.
void BypassAppsSectionState::refilter() {
  std::vector<DesktopApp> left;
  for (const DesktopApp& app : _installed)
    if (std::none_of(_rows.begin(), _rows.end(), [&](const BypassAppRow& r) { return r.id == app.id; }))
      left.push_back(app);
  _candidates = BypassApps::matching(left, _query);
}

void BypassAppsSectionState::openPicker() {
  if (!usable()) return;
  setState([&] {
    _installed = BypassApps::installed();
    _query.clear();
    _pickerOpen = true;
    // Must come last: it reads the list and the query set above.
    refilter();
  });
}

void BypassAppsSectionState::setQuery(const std::string& query) {
  setState([&] {
    _query = query;
    refilter();
  });
}

void BypassAppsSectionState::closePicker() {
  setState([&] { _pickerOpen = false; });
}

void BypassAppsSectionState::add(const std::string& id) {
  // Searches what openPicker() last read; an unknown or already chosen id changes nothing and
  // leaves the picker open.
  const auto found = std::find_if(_installed.begin(), _installed.end(), [&](const DesktopApp& a) { return a.id == id; });
  if (found == _installed.end() || std::any_of(_rows.begin(), _rows.end(), [&](const BypassAppRow& r) { return r.id == id; }))
    return;
  setState([&] {
    _rows.push_back({found->id, found->name, found->icon, true});
    _pickerOpen = false;
  });
  // ids() is taken after the row is added, so the stored list includes it.
  spawn(_store(ids()));
}

void BypassAppsSectionState::remove(const std::string& id) {
  setState([&] { std::erase_if(_rows, [&](const BypassAppRow& r) { return r.id == id; }); });
  spawn(_store(ids()));
}

namespace {

Task<bool> storeChosen(std::vector<std::string> chosen) {
  try {
    co_await BypassApps::setChosen(std::move(chosen));
    co_return true;
  } catch (...) {
    co_return false;
  }
}

// The launched program runs on whatever becomes of the section; only its word needs the section.
Task<std::optional<std::string>> launchSaying(std::function<Task<std::optional<std::string>>(DesktopApp)> launch,
                                              DesktopApp app) {
  try {
    co_return co_await launch(std::move(app));
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

}  // namespace

Task<void> BypassAppsSectionState::_store(std::vector<std::string> chosen) {
  // Stored even after the screen closed: the user's choice was made. Only the word of a failure
  // ends with the screen.
  const bool stored = co_await carryOn(storeChosen(std::move(chosen)));
  if (!stored && _deps.showMessage && mounted()) _deps.showMessage("Не удалось сохранить список приложений");
}

void BypassAppsSectionState::launch(const std::string& id) {
  if (!usable()) return;
  // Looked up afresh, because the entry may have gone since the rows were loaded.
  std::optional<DesktopApp> app = BypassApps::describe(id);
  if (!app) {
    if (_deps.showMessage) _deps.showMessage(kBypassNotInstalled);
    return;
  }
  spawn(_launch(std::move(*app)));
}

Task<void> BypassAppsSectionState::_launch(DesktopApp app) {
  // The launch function is passed by value, so the running launch does not depend on _deps.
  const std::optional<std::string> said = co_await carryOn(launchSaying(_deps.launch, std::move(app)));
  if (said && mounted() && _deps.showMessage) _deps.showMessage(*said);
}

}  // namespace qm::app
