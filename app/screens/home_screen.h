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

namespace qm::app {

class HomeScreen : public Screen {
 public:
  explicit HomeScreen(bool autostart, HomeScreenDeps deps = {});
  ~HomeScreen() override;
  Gtk::Widget& widget() override { return root_; }
  void dispose() override { state_->dispose(); }
  void didMount() override { state_->start(); }
  bool autostart() const { return state_->autostart(); }
  const std::shared_ptr<HomeScreenState>& state() const { return state_; }

  // The picker now shown (it is replaced when its generation changes); null while the
  // server area shows the spinner or the retry offer.
  Gtk::ComboBoxText* picker() const { return picker_.get(); }

 private:
  void refresh();
  void rebuildPicker();
  void openSettings();
  void reportForTests();

  std::shared_ptr<HomeScreenState> state_;
  Gtk::Box root_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box topbar_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label title_{"Quenmarrow"};
  Gtk::Button settings_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box badge_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label badgeDot_;
  Gtk::Label badgeLabel_;
  PowerButton power_;
  Gtk::Box serverArea_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box pickerHolder_{Gtk::ORIENTATION_VERTICAL};
  std::unique_ptr<Gtk::ComboBoxText> picker_;
  std::vector<int64_t> pickerIds_;
  std::vector<std::string> pickerNames_;
  int pickerBuiltFor_ = -1;
  bool settingPicker_ = false;
  int powerPresses_ = 0;  // handled presses of the power button, for the test report
  Gtk::Spinner spinner_;
  Gtk::Box offlineBox_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label offlineLabel_{"Нет соединения с сервером. Проверьте интернет."};
  Gtk::Button retry_{"Повторить"};
  Gtk::Box noticeBox_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Image noticeIcon_;
  Gtk::Label noticeLabel_;
  Gtk::Label errorLabel_;
  std::string badgeClass_;
  TestReport report_;
  std::shared_ptr<std::string> reportedVersion_;
};

}  // namespace qm::app
