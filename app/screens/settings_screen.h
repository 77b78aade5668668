// Settings, its view: the widgets that show what the state (settings_screen_state.h) holds.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/screens/settings_screen_state.h"
#include "platform/async/task.h"
#include "platform/ui/screen.h"
#include "platform/ui/widgets.h"

namespace qm::app {

class SettingsScreen : public Screen {
 public:
  explicit SettingsScreen(std::function<Task<void>()> onLogout, SettingsDependencies deps = {});
  Gtk::Widget& widget() override { return root_; }
  void dispose() override { state_->dispose(); }
  void didMount() override { state_->start(); }
  const std::shared_ptr<SettingsScreenState>& state() const { return state_; }

  // For tests and screenshots.
  Gtk::ScrolledWindow& scroller() { return scroller_; }
  Gtk::Button& backButton() { return back_; }
  Gtk::Label& errorLabel() { return errorLabel_; }
  Gtk::Label& successLabel() { return successLabel_; }
  LabeledField& currentField() { return current_; }
  LabeledField& newField() { return new_; }
  LabeledField& repeatField() { return repeat_; }
  BusyButton& saveButton() { return save_; }
  SwitchRow& loginSwitch() { return loginSwitch_; }
  SwitchRow& bootSwitch() { return bootSwitch_; }
  Gtk::Button& logoutButton() { return logout_; }
  Gtk::Label& versionLabel() { return versionLabel_; }

 private:
  void refresh();

  std::function<Task<void>()> onLogout_;
  std::shared_ptr<SettingsScreenState> state_;

  Gtk::Box root_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box topBar_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Button back_;
  Gtk::Label title_{"Настройки"};
  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Label passwordTitle_{"Сменить пароль"};
  Gtk::Label errorLabel_;
  Gtk::Label successLabel_;
  LabeledField current_{"Текущий пароль", true};
  LabeledField new_{"Новый пароль", true};
  LabeledField repeat_{"Повторите новый пароль", true};
  BusyButton save_{"Сохранить"};
  SwitchRow loginSwitch_{"Запускать при входе в систему", "Открывает приложение и подключается после входа пользователя"};
  SwitchRow bootSwitch_{"Запускать до входа в систему",
                        "VPN включается сразу при загрузке ОС через системную службу. Требует один раз ввести "
                        "пароль администратора."};
  Gtk::Button logout_{"Выйти из аккаунта"};
  Gtk::Label productName_{"Quenmarrow VPN"};
  Gtk::Label versionLabel_;
  Gtk::Label description_{"Создание защищённой сети через интернет с обфускацией трафика."};
};

}  // namespace qm::app
