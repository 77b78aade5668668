// The settings section "Приложения без VPN", its view: title, what it does, each chosen
// application as a row (icon, name, "Запустить", "Убрать"), "Добавить приложение" and the
// picker it opens, or why the machine cannot run applications around the tunnel. The keyboard
// reaches every control in reading order; a screen reader hears each button with the
// application it acts on.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/bypass_apps_section_state.h"
#include "platform/ui/widgets.h"

namespace qm::app {

class BypassAppsSection : public Gtk::Box {
 public:
  explicit BypassAppsSection(BypassAppsDependencies deps = {});
  ~BypassAppsSection() override;

  void start() { _state->start(); }
  void dispose();
  const std::shared_ptr<BypassAppsSectionState>& state() const { return _state; }

  // For tests and screenshots.
  Gtk::Button& addButton() { return _add; }
  Gtk::Label& unavailableLabel() { return _unavailable; }
  Gtk::Box& rowsBox() { return _rows; }
  // The picker while it is open: its search field and its list.
  Gtk::Dialog* picker() { return _picker.get(); }
  Gtk::SearchEntry* pickerSearch() { return _search; }
  Gtk::ListBox* pickerList() { return _list; }

 private:
  void refresh();
  void rebuildRows();
  void rebuildCandidates();
  void showPicker();
  Gtk::Widget* iconFor(const std::string& icon);

  std::shared_ptr<BypassAppsSectionState> _state;
  Gtk::Label _title{kBypassTitle};
  Gtk::Label _subtitle{kBypassSubtitle};
  Gtk::Label _note;
  Gtk::Label _unavailable;
  Gtk::Box _rows{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Button _add{kBypassAdd};
  std::vector<BypassAppRow> _shownRows;
  std::vector<DesktopApp> _shownCandidates;
  bool _shownUsable = false;

  // Shared with the task that runs it: it may outlive the section by a turn of the loop.
  std::shared_ptr<Gtk::Dialog> _picker;
  Gtk::SearchEntry* _search = nullptr;
  Gtk::ListBox* _list = nullptr;
  Gtk::Label* _nothing = nullptr;
};

}  // namespace qm::app
