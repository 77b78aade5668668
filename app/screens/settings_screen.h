// Settings, its view: the widgets that show what the state (settings_screen_state.h) holds.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/screens/bypass_apps_section.h"
#include "app/screens/settings_screen_state.h"
#include "platform/async/task.h"
#include "platform/ui/screen.h"
#include "platform/ui/widgets.h"

namespace qm::app {

// Shows the settings and passes the screen's life cycle on to the two parts that do the work: the
// shared state and the bypass apps section. Nothing is loaded before didMount starts both, and
// dispose ends both. Until the first load answers, the state keeps the login and boot switches
// insensitive.
class SettingsScreen : public Screen {
 public:
  explicit SettingsScreen(std::function<Task<void>()> onLogout, SettingsDependencies deps = {},
                          BypassAppsDependencies bypassDeps = {});
  Gtk::Widget& widget() override { return _root; }
  void dispose() override {
    // The state is shared, so it may outlive the screen and has to be told to stop. A change
    // already begun is still carried through.
    _state->dispose();
    _bypassApps.dispose();
  }
  void didMount() override {
    _state->start();
    _bypassApps.start();
  }
  void focusInitial() override { _back.grab_focus(); }
  const std::shared_ptr<SettingsScreenState>& state() const { return _state; }

  // For tests and screenshots.
  Gtk::ScrolledWindow& scroller() { return _scroller; }
  Gtk::Button& backButton() { return _back; }
  Gtk::Label& errorLabel() { return _errorLabel; }
  Gtk::Label& successLabel() { return _successLabel; }
  LabeledField& currentField() { return _current; }
  LabeledField& newField() { return _new; }
  LabeledField& repeatField() { return _repeat; }
  BusyButton& saveButton() { return _save; }
  SwitchRow& loginSwitch() { return _loginSwitch; }
  SwitchRow& bootSwitch() { return _bootSwitch; }
  SwitchRow& killSwitch() { return _killSwitch; }
  Gtk::Button& logoutButton() { return _logout; }
  Gtk::Label& versionLabel() { return _versionLabel; }
  BypassAppsSection& bypassApps() { return _bypassApps; }

 private:
  void refresh();

  std::function<Task<void>()> _onLogout;
  std::shared_ptr<SettingsScreenState> _state;

  Gtk::Box _root{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box _topBar{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Button _back;
  Gtk::Label _title{"Настройки"};
  Gtk::ScrolledWindow _scroller;
  Gtk::Box _column{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Label _passwordTitle{"Сменить пароль"};
  MessageLabel _errorLabel;
  MessageLabel _successLabel;
  // Success empties all three texts in the state; a refused password leaves them for another try.
  LabeledField _current{"Текущий пароль", true};
  LabeledField _new{"Новый пароль", true};
  LabeledField _repeat{"Повторите новый пароль", true};
  BusyButton _save{"Сохранить"};
  // Boot start implies login start: with boot on and the login flag off, the state still reports
  // this switch as on, but insensitive.
  SwitchRow _loginSwitch{"Запускать при входе в систему",
                         "Открывает приложение и подключается после входа пользователя"};
  // Turning this on needs a config for the last used server; without one the state falls back to
  // off.
  SwitchRow _bootSwitch{"Запускать до входа в систему",
                        "VPN включается сразу при загрузке ОС через системную службу. Требует один раз ввести "
                        "пароль администратора."};
  // The state keeps the chosen position even when storing it fails.
  SwitchRow _killSwitch{"Блокировать интернет без VPN", "Если соединение прервётся, трафик не пойдёт мимо туннеля"};
  BypassAppsSection _bypassApps;
  Gtk::Button _logout{"Выйти из аккаунта"};
  Gtk::Label _productName{"Quenmarrow VPN"};
  // Version 1.4.0 with build 27 reads "1.4.0 (27)" in the state; a failed read leaves it empty.
  Gtk::Label _versionLabel;
  Gtk::Label _description{"Создание защищённой сети через интернет с обфускацией трафика."};
};

}  // namespace qm::app
