// Every screen and dialog as a screen reader and a keyboard user meet it, through GTK's own
// accessibility tree: each shown control has a name (or a label), the names say what the
// controls do, and Tab and Shift+Tab visit every control that reacts, in reading order.
#include <gtkmm.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/home_screen.h"
#include "app/screens/login_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/update_dialog.h"
#include "app/screens/update_dialog_view.h"
#include "app/services/autostart_service.h"
#include "app/services/bypass_apps.h"
#include "app/services/bypass_launcher.h"
#include "core/errors.h"
#include "core/services/api_service.h"
#include "core/widgets/server_switch_dialog.h"
#include "platform/async/async.h"
#include "platform/ui/theme.h"
#include "platform/ui/widgets.h"
#include "tests/support/atk_tree.h"
#include "tests/support/control_server_process.h"
#include "tests/support/private_preferences.h"
#include "tests/support/stepped_update_service.h"
#include "tests/support/vpn_service_fixture.h"

namespace qm {
namespace {

using Controls = std::vector<std::string>;

// One a line, so that a failure shows the difference line by line.
std::string lines(const Controls& controls) {
  std::string out;
  // A newline follows each entry, so an empty list gives an empty string, and {"a", "b"} gives
  // "a\nb\n".
  for (const auto& c : controls) out += c + "\n";
  return out;
}

// The name does three jobs: open() picks its branch by it, SetUp() looks at its prefix, and the
// test's own name is made from it. A new case therefore needs a branch in open() as well as a row
// in the table.
struct ScreenCase {
  const char* screen;
  Controls controls;  // every shown control, in reading order
};

// The subtitles stand in parentheses after the switch's name in three settings cases, as the
// description that goes with the control.
const char* const kLoginSwitchSubtitle = "Открывает приложение и подключается после входа пользователя";
const char* const kBootSwitchSubtitle =
    "VPN включается сразу при загрузке ОС через системную службу. Требует один раз ввести пароль администратора.";

class AccessibilityTest : public test::VpnServiceFixture, public ::testing::WithParamInterface<ScreenCase> {
 protected:
  // The prefix tested here ends in a comma and a space, so "settings, application picker" gets the
  // application folder and plain "settings" does not. The base SetUp() runs before GTK starts, and
  // the environment is set before ApiService and the screens are built.
  void SetUp() override {
    // The installed applications: one entry in a folder of the test's own.
    if (std::string(GetParam().screen).rfind("settings, ", 0) == 0) {
      const std::string apps = applications.path();
      BypassApps::useApplicationFoldersForTesting({apps});
      // GIO drops an entry whose program cannot be found. Starting through env keeps this one
      // listed though no program named calc need exist.
      test::writeFile(apps + "/calc.desktop", "[Desktop Entry]\nType=Application\nName=Калькулятор\nExec=env calc\n");
    }
    test::usePrivatePreferences();
    test::VpnServiceFixture::SetUp();
    // A skip in the base SetUp() only returns from that function, so it has to be asked about here
    // before going on.
    if (IsSkipped()) return;
    // Unlike gtk_init(), which ends the process without a display, the check returns false and the
    // test can fail with a reason.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (tools/with-display.sh)";
    // GTK was started through its C call, so gtkmm's own type tables have to be registered
    // separately before C objects can be wrapped as C++ widgets.
    Gtk::Main::init_gtkmm_internals();
    theme::install();
    setenv("QUENMARROW_API_URL", server.apiUrl.c_str(), 1);
    setenv("HOME", tmp.path().c_str(), 1);
    api = std::make_shared<ApiService>();
  }
  // What hangs on the window goes first: the screen is told to stop, the waiting dialog task and
  // the update dialog are dropped, then the window, and only then the screen whose widget it held.
  // The update dialog cases and a skipped SetUp() have no screen, hence the check.
  void TearDown() override {
    if (screen) screen->dispose();
    dialogTask.reset();
    updateDialog.reset();
    window.reset();
    screen.reset();
    test::VpnServiceFixture::TearDown();
  }
  // Waits on GTK's default main context, so that drawing, mapping and input handling go on while
  // the condition is polled. The limit of 8000 bounds a condition that does not come true.
  template <typename Pred>
  bool until(Pred pred) {
    return waitUntilAlso(g_main_context_default(), pred, 8000);
  }

  // Shows the window with show(), not show_all(), so whatever the screen keeps hidden stays hidden
  // and does not turn up among the shown controls. The fixture keeps both the screen and the
  // window until TearDown().
  void showInWindow(std::shared_ptr<Screen> s) {
    screen = std::move(s);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(420, 580);
    window->add(screen->widget());
    window->show();
    screen->focusInitial();
    screen->didMount();
  }
  // ASSERT macros return from the function they stand in and need it to be void, which open() is
  // not. A failure here leaves only this helper, open() carries on, and the test stops at its
  // HasFailure() check.
  void openHome() {
    ASSERT_TRUE(run(api->login("demo", "demo", false)));
    app::HomeScreenDeps deps;
    deps.api = api;
    deps.vpn = vpn;
    deps.autostart = std::make_shared<AutostartService>(tmp / "no_install_service", tmp.path());
    // The probe goes to the test's own control server on this machine, not out to the network.
    deps.probeHost = "127.0.0.1";
    deps.probePort = server.port;
    auto home = std::make_shared<app::HomeScreen>(false, deps);
    showInWindow(home);
    // Loading ends on a refused server list too: the case with the 500 answer waits here like the
    // others.
    ASSERT_TRUE(until([&] { return !home->state()->loading(); }));
  }
  // Valid only after openHome(): with no screen there is nothing to refer to, and with another
  // kind of screen the cast throws std::bad_cast.
  app::HomeScreen& home() { return dynamic_cast<app::HomeScreen&>(*screen); }
  // Puts up the dialog without any screen, so `window` stays null for these cases and the test
  // takes the dialog branch at its end.
  void openUpdateDialog() {
    updateService = std::make_shared<test::SteppedUpdateService>();
    updateState = std::make_shared<app::UpdateDialogState>(AppUpdate{"2.4.0", "https://h/app.deb"}, updateService);
    updateDialog = std::make_unique<app::UpdateDialog>(updateState, nullptr);
    updateDialog->present();
    ASSERT_TRUE(until([&] { return updateDialog->get_mapped(); }));
  }
  void reach(app::UpdatePhase phase) {
    ASSERT_TRUE(until([&] { return updateState->phase() == phase; })) << int(updateState->phase());
  }

  // Shows the screen or dialog of a case; gives the window it is in.
  Gtk::Window* open(const std::string& name) {
    // Plain names are compared whole, so "home" does not catch "home, connected". The settings and
    // update dialog families are matched by prefix and told apart inside their branches.
    if (name == "login") {
      showInWindow(std::make_shared<app::LoginScreen>(api));
    } else if (name == "home") {
      openHome();
    } else if (name == "home, connected") {
      openHome();
      // The toggle is started without waiting for its result; the wait below is for the state,
      // because the expected button is «Отключить» only once connected.
      spawn(home().state()->_toggle());
      until([&] { return home().state()->vpnState() == VpnState::connected; });
    } else if (name == "home, servers unavailable") {
      // The answer has to be in place before the screen opens and asks for the list. With status
      // 500 the screen shows «Повторить» where the server combo box would be.
      server.scenario(R"({"method": "GET", "path": "/servers", "status": 500, "body": {"error": "down"}})");
      openHome();
    } else if (name.rfind("settings", 0) == 0) {
      app::SettingsDependencies deps;
      deps.api = api;
      deps.autostart = std::make_shared<AutostartService>(tmp / "no_install_service", tmp.path());
      // Two applications chosen, one of them no longer installed; the machine able or not.
      app::BypassAppsDependencies bypass;
      // For "settings" both flags are false; for "settings, application picker" only withApps is
      // true; for "settings, applications unavailable" both are.
      const bool withApps = name != "settings";
      const bool unavailable = name == "settings, applications unavailable";
      // The flag is captured by value because the screen keeps the function after open() has
      // returned.
      bypass.unavailableReason = [unavailable] {
        return unavailable ? std::optional<std::string>(bypass_texts::kNoUserManager) : std::nullopt;
      };
      // Stored before the screen is built, so that its first load finds them. Only calc.desktop
      // has a file in the folder, so the other row is named by its id, gone.desktop.
      if (withApps) run(BypassApps::setChosen({"calc.desktop", "gone.desktop"}));
      showInWindow(std::make_shared<app::SettingsScreen>([]() -> Task<void> { co_return; }, deps, bypass));
      auto& settings = dynamic_cast<app::SettingsScreen&>(*screen);
      // Both parts load on their own. The controls are read once later, and a switch still
      // disabled then would be missing from the Tab order expected of it.
      until([&] { return settings.loginSwitch().control().get_sensitive() && !settings.bypassApps().state()->loading(); });
      if (name == "settings, application picker") {
        settings.bypassApps().addButton().clicked();
        until([&] { return settings.bypassApps().picker() && settings.bypassApps().picker()->get_mapped(); });
        return settings.bypassApps().picker();
      }
    } else if (name == "server switch dialog") {
      showInWindow(std::make_shared<app::LoginScreen>(api));
      // The task lives in the fixture because the dialog waits for an answer that the test does
      // not give; a local task would end together with open().
      dialogTask = confirmServerSwitch(screen->widget(), Server(9, "DE-1", std::string("Франкфурт")));
      dialogTask.start();
      Gtk::Window* dialog = nullptr;
      // confirmServerSwitch() hands back a task, not a window, so the dialog is looked up by name
      // among the toplevels. If it never maps, null is returned and the test stops at ASSERT_NE.
      until([&] {
        for (auto* top : Gtk::Window::list_toplevels())
          if (top->get_name() == "server-switch-dialog" && top->get_mapped()) dialog = top;
        return dialog != nullptr;
      });
      return dialog;
    } else if (name.rfind("update dialog", 0) == 0) {
      openUpdateDialog();
      // The offer is left untouched. The other three cases start the install, and "downloading"
      // goes no further, since the stepped service moves on only when told.
      if (name != "update dialog, offer") {
        updateState->perform(app::UpdateAction::Kind::install);
        reach(app::UpdatePhase::downloading);
      }
      if (name == "update dialog, failed") {
        updateService->failDownload(std::make_exception_ptr(MessageError("нет сети")));
        reach(app::UpdatePhase::error);
      } else if (name == "update dialog, installed") {
        // Each phase is awaited before the next step is released: downloading, installing, then
        // done on exit code 0.
        updateService->finishDownload("/tmp/quenmarrow-update-1.deb");
        reach(app::UpdatePhase::installing);
        updateService->finishInstall(InstallResult{0, ""});
        reach(app::UpdatePhase::done);
      }
      return updateDialog.get();
    } else {
      // ADD_FAILURE does not return. The null window given back below is what stops the test.
      ADD_FAILURE() << "no such screen: " << name;
    }
    return window.get();
  }

  test::TempDir applications;
  // Each test gets a new fixture and so its own server, and an answer scripted for one case does
  // not reach the next.
  test::ControlServerProcess server;
  std::shared_ptr<ApiService> api;
  std::shared_ptr<Screen> screen;
  std::unique_ptr<Gtk::Window> window;
  Task<bool> dialogTask;
  std::shared_ptr<test::SteppedUpdateService> updateService;
  std::shared_ptr<app::UpdateDialogState> updateState;
  std::unique_ptr<app::UpdateDialog> updateDialog;
};

TEST_P(AccessibilityTest, EveryControlIsNamedAndTheKeyboardReachesEachInReadingOrder) {
  const ScreenCase& c = GetParam();
  Gtk::Window* shown = open(c.screen);
  ASSERT_NE(shown, nullptr);
  // Catches the ASSERT failures inside the helpers of open(), which end only the helper and may
  // still leave a window to return.
  ASSERT_FALSE(HasFailure());
  Gtk::Window& w = *shown;
  // Tab goes by where the controls are: they must have their places first.
  ASSERT_TRUE(waitForSettledFrame(GTK_WIDGET(w.gobj())));

  // Comparing with an empty string, not asking for emptiness, makes a failure print the controls
  // at fault.
  EXPECT_EQ(lines(test::unnamedControls(w)), "") << "controls a screen reader cannot name";
  EXPECT_EQ(lines(test::shownControls(w)), lines(c.controls));

  // Nothing is reachable only by the pointer: Tab visits every control that reacts, and
  // Shift+Tab the same ones backwards.
  const Controls reacting = test::shownControls(w, /*enabledOnly=*/true);
  EXPECT_EQ(lines(test::tabOrder(w, GTK_DIR_TAB_FORWARD)), lines(reacting));
  EXPECT_EQ(lines(test::tabOrder(w, GTK_DIR_TAB_BACKWARD)), lines(Controls(reacting.rbegin(), reacting.rend())));

  // A dialog is known by its title.
  if (&w != window.get()) {
    // Only the picker, the server switch dialog and the update dialogs get here; the other cases
    // return `window` itself.
    AtkObject* self = gtk_widget_get_accessible(GTK_WIDGET(w.gobj()));
    EXPECT_EQ(atk_object_get_role(self), ATK_ROLE_DIALOG);
    EXPECT_EQ(test::spokenName(self), std::string(w.get_title()));
  }
}

// The two cases with chosen applications list the same controls, whether or not the machine can
// launch them: what is unavailable is disabled, not hidden, and enabledOnly is off for this
// comparison.
INSTANTIATE_TEST_SUITE_P(
    Screens, AccessibilityTest,
    ::testing::Values(
        ScreenCase{"login",
                   {"text «Логин»", "password text «Пароль»", "check box «Запомнить меня»", "push button «Войти»",
                    "push button «Зарегистрироваться»", "push button «Личный кабинет (управление участниками)»"}},
        ScreenCase{"home", {"push button «Настройки»", "push button «Подключить» (Отключено)", "combo box «Сервер»"}},
        ScreenCase{"home, connected",
                   {"push button «Настройки»", "push button «Отключить» (Подключено)", "combo box «Сервер»"}},
        ScreenCase{"home, servers unavailable",
                   {"push button «Настройки»", "push button «Подключить» (Отключено)", "push button «Повторить»"}},
        ScreenCase{"settings",
                   {"push button «Назад»", "password text «Текущий пароль»", "password text «Новый пароль»",
                    "password text «Повторите новый пароль»", "push button «Сохранить»",
                    std::string("toggle button «Запускать при входе в систему» (") + kLoginSwitchSubtitle + ")",
                    std::string("toggle button «Запускать до входа в систему» (") + kBootSwitchSubtitle + ")",
                    "toggle button «Блокировать интернет без VPN» (Если соединение прервётся, трафик не пойдёт мимо "
                    "туннеля)",
                    "push button «Добавить приложение» (Приложения без VPN)", "push button «Выйти из аккаунта»"}},
        ScreenCase{"settings, applications without VPN",
                   {"push button «Назад»", "password text «Текущий пароль»", "password text «Новый пароль»",
                    "password text «Повторите новый пароль»", "push button «Сохранить»",
                    std::string("toggle button «Запускать при входе в систему» (") + kLoginSwitchSubtitle + ")",
                    std::string("toggle button «Запускать до входа в систему» (") + kBootSwitchSubtitle + ")",
                    "toggle button «Блокировать интернет без VPN» (Если соединение прервётся, трафик не пойдёт мимо "
                    "туннеля)",
                    "push button «Запустить Калькулятор без VPN»", "push button «Убрать Калькулятор из списка»",
                    "push button «Запустить gone.desktop без VPN»", "push button «Убрать gone.desktop из списка»",
                    "push button «Добавить приложение» (Приложения без VPN)", "push button «Выйти из аккаунта»"}},
        ScreenCase{"settings, applications unavailable",
                   {"push button «Назад»", "password text «Текущий пароль»", "password text «Новый пароль»",
                    "password text «Повторите новый пароль»", "push button «Сохранить»",
                    std::string("toggle button «Запускать при входе в систему» (") + kLoginSwitchSubtitle + ")",
                    std::string("toggle button «Запускать до входа в систему» (") + kBootSwitchSubtitle + ")",
                    "toggle button «Блокировать интернет без VPN» (Если соединение прервётся, трафик не пойдёт мимо "
                    "туннеля)",
                    "push button «Запустить Калькулятор без VPN»", "push button «Убрать Калькулятор из списка»",
                    "push button «Запустить gone.desktop без VPN»", "push button «Убрать gone.desktop из списка»",
                    "push button «Добавить приложение» (Приложения без VPN)", "push button «Выйти из аккаунта»"}},
        ScreenCase{"settings, application picker", {"text «Поиск приложения»", "push button «Отмена»"}},
        ScreenCase{"server switch dialog", {"push button «Нет»", "push button «Да»"}},
        ScreenCase{"update dialog, offer", {"push button «Позже»", "push button «Установить»"}},
        ScreenCase{"update dialog, downloading", {"push button «Отмена»"}},
        ScreenCase{"update dialog, failed", {"push button «Закрыть»", "push button «Повторить»"}},
        ScreenCase{"update dialog, installed", {"push button «Позже»", "push button «Перезапустить»"}}),
    [](const ::testing::TestParamInfo<ScreenCase>& info) {
      // GoogleTest takes only letters, digits and underscores in a parameter name, and the names
      // must differ. "home, connected" becomes "home__connected". The cast is there because
      // isalnum() is undefined for negative values.
      std::string name;
      for (char ch : std::string(info.param.screen)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// A message line is spoken when it appears and whenever its text changes, never twice for the
// same text: what a screen reader hears is a notification that becomes showing.
TEST(MessageAnnouncementTest, AMessageIsAnnouncedWhenItAppearsOrChanges) {
  // Asked before any widget is built, because a window cannot be made without a display.
  if (!gdk_display_get_default()) GTEST_SKIP() << "needs a display (tools/with-display.sh)";
  Gtk::Window window;
  Gtk::Box column(Gtk::ORIENTATION_VERTICAL);
  MessageLabel line;
  NoticeBox notice;
  column.pack_start(line, false, false);
  column.pack_start(notice, false, false);
  window.add(column);
  // Only the column and the window are shown by hand. The line and the notice decide on their own
  // visibility, so the first message counts as an appearance.
  column.show();
  window.show();

  // What a screen reader is told: each object's "showing" changes, with its name then.
  struct Heard {
    std::map<AtkObject*, std::string> who;
    std::vector<std::string> events;
    // GObject calls back through a plain C function pointer, so this is static and gets its Heard
    // through the user data. The name is read during the signal, which records what it was at that
    // moment.
    static void onStateChange(AtkObject* o, const char*, gboolean on, gpointer self) {
      auto* h = static_cast<Heard*>(self);
      const char* name = atk_object_get_name(o);
      h->events.push_back(h->who[o] + (on ? " shown: " : " hidden: ") + (name ? name : ""));
    }
  } heard;
  // For the notice it is the label inside the box that is watched, as that is the object carrying
  // the text. The accessible objects belong to their widgets and are not released here.
  for (auto [widget, who] : {std::pair<Gtk::Widget*, const char*>{&line, "line"}, {&notice.textLabel(), "notice"}}) {
    AtkObject* o = gtk_widget_get_accessible(widget->gobj());
    heard.who[o] = who;
    g_signal_connect(o, "state-change::showing", G_CALLBACK(&Heard::onStateChange), &heard);
  }
  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(&line), static_cast<Gtk::Widget*>(&notice.textLabel())})
    EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(w->gobj())), ATK_ROLE_NOTIFICATION);

  struct Step {
    std::function<void()> change;
    std::vector<std::string> heard;
  };
  // The steps build on each other. A repeated text gives no event; a changed one gives a hide and
  // a show, both already with the new text, so the text is replaced before the hiding; clearing
  // gives one hide with an empty name.
  const Step steps[] = {
      {[&] { line.setMessage("Неверный логин или пароль"); }, {"line shown: Неверный логин или пароль"}},
      {[&] { line.setMessage("Неверный логин или пароль"); }, {}},
      {[&] { line.setMessage("Ошибка сети: timeout"); },
       {"line hidden: Ошибка сети: timeout", "line shown: Ошибка сети: timeout"}},
      {[&] { line.setMessage(std::nullopt); }, {"line hidden: "}},
      {[&] { notice.setNotice("Сервер не отвечает"); }, {"notice shown: Сервер не отвечает"}},
      {[&] { notice.setNotice("Соединение потеряно"); },
       {"notice hidden: Соединение потеряно", "notice shown: Соединение потеряно"}},
      {[&] { notice.setNotice(std::nullopt); }, {"notice hidden: "}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    // Cleared each time, so a step is compared with its own events only. They are read straight
    // after the change with no turn of the main loop, so the widgets have to announce
    // synchronously.
    heard.events.clear();
    steps[i].change();
    EXPECT_EQ(heard.events, steps[i].heard) << "step " << i;
  }
  // Both were cleared last, and an empty message line must leave the layout altogether.
  EXPECT_FALSE(line.get_visible());
  EXPECT_FALSE(notice.get_visible());
}

}  // namespace
}  // namespace qm
