// The main screen of a signed-in user, its view: the widgets that show what the state
// (home_screen_state.h) holds.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/home_screen_state.h"
#include "app/test_report.h"
#include "app/widgets/power_button.h"
#include "platform/ui/screen.h"
#include "platform/ui/widgets.h"

namespace qm::app {

class HomeScreen : public Screen {
 public:
  explicit HomeScreen(bool autostart, HomeScreenDeps deps = {});
  ~HomeScreen() override;
  Gtk::Widget& widget() override { return _root; }
  void dispose() override { _state->dispose(); }
  void didMount() override;
  // The power button, once it reacts; until then the focus stays where it is.
  void focusInitial() override;
  bool autostart() const { return _state->autostart(); }
  const std::shared_ptr<HomeScreenState>& state() const { return _state; }

  // The picker now shown (it is replaced when its generation changes); null while the
  // server area shows the spinner or the retry offer.
  Gtk::ComboBoxText* picker() const { return _picker.get(); }

 private:
  void refresh();
  void rebuildPicker();
  void openSettings();
  void reportForTests();
  void takeInitialFocus();

  std::shared_ptr<HomeScreenState> _state;
  Gtk::Box _root{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box _topbar{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label _title{"Quenmarrow"};
  Gtk::Button _settings;
  Gtk::ScrolledWindow _scroller;
  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box _badge{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label _badgeDot;
  MessageLabel _badgeLabel;
  NoticeBox _warning{icons::kWarning};
  PowerButton _power;
  Gtk::Box _serverArea{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box _pickerHolder{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label _pickerLabel{"Сервер"};
  std::unique_ptr<Gtk::ComboBoxText> _picker;
  std::vector<int64_t> _pickerIds;
  std::vector<std::string> _pickerNames;
  int _pickerBuiltFor = -1;
  bool _settingPicker = false;
  int _powerPresses = 0;  // handled presses of the power button, for the test report
  Gtk::Spinner _spinner;
  Gtk::Box _offlineBox{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label _offlineLabel{"Нет соединения с сервером. Проверьте интернет."};
  Gtk::Button _retry{"Повторить"};
  NoticeBox _notice;
  Gtk::ScrolledWindow _errorScroller;
  MessageLabel _errorLabel{&_errorScroller};
  bool _focusPending = false;
  const Gtk::Widget* _focusBefore = nullptr;  // compared, never used: it may be gone
  std::string _badgeClass;
  TestReport _report;
  std::shared_ptr<std::string> _reportedVersion;
};

}  // namespace qm::app
