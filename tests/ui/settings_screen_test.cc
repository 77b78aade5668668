// The settings screen's view under the test's X server: texts, lines, switches, busy button.
// With QM_SCREENSHOT_DIR set, the screenshot test leaves settings.png and settings-bottom.png
// there.
#include "app/screens/settings_screen.h"

#include <gio/gio.h>
#include <gtkmm.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/services/autostart_service.h"
#include "app/services/vpn_service.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/info/package_info.h"
#include "platform/preferences/preferences_store.h"
#include "platform/ui/icons.h"
#include "platform/ui/theme.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/private_preferences.h"
#include "tests/support/widget_search.h"

namespace qm {
namespace {

using test::visibleTexts;

using app::SettingsDependencies;
using app::SettingsScreen;

class FixedPackageInfo : public PackageInfo {
 public:
  Task<PackageInfoData> get() override {
    PackageInfoData data;
    data.version = "1.0.0";
    data.buildNumber = "1";
    co_return data;
  }
};

// A 127.0.0.1 port that takes connections and never answers them.
class SilentServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which is read back once the socket is
  // bound. Nothing calls accept: the kernel completes connections from the listen queue, so a
  // client connects, sends its request and then waits.
  SilentServer() {
    _socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_socket_bind(_socket, address, TRUE, nullptr);
    g_socket_listen(_socket, nullptr);
    g_object_unref(address);
    g_object_unref(loopback);
    GSocketAddress* bound = g_socket_get_local_address(_socket, nullptr);
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
  }
  ~SilentServer() { g_object_unref(_socket); }
  int port = 0;

 private:
  GSocket* _socket = nullptr;
};

// Holds everything the screen is given. Tests call open() themselves, because some must first set
// up what the screen finds while loading.
class SettingsScreenTest : public test::LoopTest {
 protected:
  static void SetUpTestSuite() {
    theme::install();
  }
  void SetUp() override {
    test::LoopTest::SetUp();
    // GTK draws and delivers its events on the global default context: wait on that one.
    g_main_context_pop_thread_default(_ctx);
    // Drops the reference to the context just popped and takes one to the default context, so _ctx
    // still owns one reference and is again the thread's default.
    g_main_context_unref(_ctx);
    _ctx = g_main_context_ref(g_main_context_default());
    g_main_context_push_thread_default(_ctx);
    test::usePrivatePreferences();
    // The autostart entry is looked for under this directory, so the tests leave the real home
    // alone.
    setenv("HOME", home.path().c_str(), 1);
    // The store lives as long as the process, which may run several tests.
    for (const char* key : {"autostart_enabled", "last_server_id", "kill_switch"})
      ASSERT_TRUE(run(PreferencesStore::instance().remove(key)));
    // Answers every systemctl call alike, whatever its arguments: success if unit.enabled exists
    // in the fakes' directory, otherwise 1. A test that wants the boot service enabled creates
    // that file before open().
    fakes.script("systemctl", "[ -f \"$QM_FAKE_DIR/unit.enabled\" ] && exit 0; exit 1\n");
  }
  // The screen is disposed first, then the window goes while the screen still owns the widget
  // inside it. A test that never opened the screen has a null one here.
  void TearDown() override {
    if (screen) screen->dispose();
    window.reset();
    screen.reset();
    test::LoopTest::TearDown();
  }

  // Builds the dependencies, the screen and its window, then starts the loading with didMount().
  // It may be called again in one test to show a second opening, but it does not dispose the
  // earlier screen: the caller does that first. Each call also replaces vpn, so read the member
  // afresh afterwards.
  void open() {
    SettingsDependencies deps;
    deps.api = std::make_shared<ApiService>();
    deps.autostart = std::make_shared<AutostartService>(fakes.binDir() + "/install_service", tmp.path());
    deps.packageInfo = &packageInfo;
    deps.showMessage = [this](const std::string& text) { messages.push_back(text); };
    VpnService::Paths paths;
    paths.stateDir = tmp / "state";
    paths.guardMarker = tmp / "guard";
    deps.vpn = vpn = VpnService::createForTesting(paths);
    app::BypassAppsDependencies bypass;
    // An empty optional means there is no reason for the section to be unavailable.
    bypass.unavailableReason = [] { return std::optional<std::string>(); };
    screen = std::make_shared<SettingsScreen>([this]() -> Task<void> { return countLogout(&logouts); }, deps, bypass);
    window = std::make_unique<Gtk::Window>();
    window->get_style_context()->add_class("qm-root");
    window->set_default_size(420, 580);
    window->add(screen->widget());
    // show() and not show_all(), which would also reveal the lines that the screen keeps hidden
    // until they are set.
    window->show();
    screen->didMount();
  }
  // A static coroutine taking a pointer: the parameter is copied into the coroutine's frame, so
  // the body does not depend on the lambda that called it.
  static Task<void> countLogout(int* count) {
    ++*count;
    co_return;
  }
  // The login switch becoming usable is not enough as a sign: with the boot service enabled it
  // stays disabled after loading too, so that state counts as loaded as well.
  bool loaded() const { return screen->loginSwitch().control().get_sensitive() || screen->state()->systemBootEnabled(); }
  std::vector<std::string> shownTexts() {
    std::vector<std::string> out;
    visibleTexts(&screen->widget(), out);
    return out;
  }

  // The order of the members matters: the directories, fakes and packageInfo are declared before
  // screen and so outlive it. The screen holds packageInfo by plain pointer.
  test::TempDir home;
  test::TempDir tmp;
  std::shared_ptr<VpnService> vpn;
  test::FakePrograms fakes{{"systemctl", "pkexec", "install_service"}};
  FixedPackageInfo packageInfo;
  std::vector<std::string> messages;
  int logouts = 0;
  std::shared_ptr<SettingsScreen> screen;
  std::unique_ptr<Gtk::Window> window;
};

TEST_F(SettingsScreenTest, ShowsItsTextsTopToBottom) {
  open();
  // The version arrives asynchronously, and its label is part of the list compared below.
  ASSERT_TRUE(waitUntil([&] { return screen->versionLabel().get_visible(); }, 5000));
  // The whole list is compared, so a missing, extra or misplaced text fails. "Версия 1.0.0 (1)" is
  // built from FixedPackageInfo's version and build number.
  EXPECT_EQ(shownTexts(),
            (std::vector<std::string>{"Настройки", "Сменить пароль", "Текущий пароль", "Новый пароль",
                                      "Повторите новый пароль", "Сохранить", "Запускать при входе в систему",
                                      "Открывает приложение и подключается после входа пользователя",
                                      "Запускать до входа в систему",
                                      "VPN включается сразу при загрузке ОС через системную службу. Требует один раз "
                                      "ввести пароль администратора.",
                                      "Блокировать интернет без VPN",
                                      "Если соединение прервётся, трафик не пойдёт мимо туннеля", "Приложения без VPN",
                                      "Эти приложения и всё, что они запускают, выходят в интернет напрямую, мимо "
                                      "туннеля. DNS — системный: пока VPN включён, это DNS туннеля.",
                                      "Закройте приложение перед запуском без VPN", "Добавить приложение",
                                      "Выйти из аккаунта", "Quenmarrow VPN", "Версия 1.0.0 (1)",
                                      "Создание защищённой сети через интернет с обфускацией трафика."}));
  // The fields are obscured with "•".
  for (LabeledField* f : {&screen->currentField(), &screen->newField(), &screen->repeatField()}) {
    EXPECT_FALSE(f->entry().get_visibility());
    EXPECT_EQ(f->entry().get_invisible_char(), U'\u2022');
  }
  auto* image = dynamic_cast<Gtk::Image*>(screen->backButton().get_image());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->property_icon_name().get_value(), icons::kBack);
}

TEST_F(SettingsScreenTest, SwitchesAreDisabledWhileLoadingAndLoginFollowsTheUnit) {
  test::writeFile(fakes.dir() + "/unit.enabled", "");
  // Delays the answer by 0.3 s, so the checks right after open() see the switches still loading.
  fakes.sleepBeforeAnswer("systemctl", 0.3);
  open();
  EXPECT_FALSE(screen->loginSwitch().control().get_sensitive());
  EXPECT_FALSE(screen->bootSwitch().control().get_sensitive());
  // The password form is usable at once.
  EXPECT_TRUE(screen->currentField().entry().get_sensitive());
  EXPECT_TRUE(screen->saveButton().get_sensitive());

  ASSERT_TRUE(waitUntil([&] { return screen->bootSwitch().control().get_sensitive(); }, 5000));
  EXPECT_TRUE(screen->bootSwitch().active());
  EXPECT_TRUE(screen->loginSwitch().active());
  // With the boot service on, the login switch shows on but cannot be moved.
  EXPECT_FALSE(screen->loginSwitch().control().get_sensitive());
}

TEST_F(SettingsScreenTest, UserMovingTheLoginSwitchWritesTheEntry) {
  open();
  ASSERT_TRUE(waitUntil([&] { return screen->loginSwitch().control().get_sensitive(); }, 5000));
  EXPECT_FALSE(screen->loginSwitch().active());
  screen->loginSwitch().control().set_active(true);
  // The entry is written asynchronously, so the file's appearance is what ends the wait.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(home.path() + "/.config/autostart/quenmarrow-vpn.desktop"); },
                        5000));
  EXPECT_TRUE(screen->loginSwitch().active());
  EXPECT_TRUE(screen->loginSwitch().control().get_sensitive());
}

// The kill switch beside the others: stored, and the tunnel follows it at once; the next
// opening shows it as stored.
TEST_F(SettingsScreenTest, TheKillSwitchIsStoredAndTheTunnelFollowsIt) {
  open();
  ASSERT_TRUE(waitUntil([&] { return screen->killSwitch().control().get_sensitive(); }, 5000));
  EXPECT_FALSE(screen->killSwitch().active());
  screen->killSwitch().control().set_active(true);
  ASSERT_TRUE(waitUntil([&] { return vpn->killSwitch(); }, 5000));
  // run() wraps the stored value in a second optional. value_or folds a run without a result into
  // "nothing stored", which equals neither true nor false, so a missing key fails here and in the
  // check for false below.
  EXPECT_EQ(run(PreferencesStore::instance().getBool("kill_switch")).value_or(std::nullopt), true);
  EXPECT_TRUE(fakes.callsOf("pkexec").empty()) << "no tunnel, nothing to block";
  screen->dispose();
  open();
  ASSERT_TRUE(waitUntil([&] { return screen->killSwitch().control().get_sensitive(); }, 5000));
  EXPECT_TRUE(screen->killSwitch().active());
  // The service is new since the second open(). Setting it to true first makes the wait below
  // prove a change from on to off, not a value that was off from the start.
  vpn->noteKillSwitch(true);
  screen->killSwitch().control().set_active(false);
  ASSERT_TRUE(waitUntil([&] { return !vpn->killSwitch(); }, 5000));
  EXPECT_EQ(run(PreferencesStore::instance().getBool("kill_switch")).value_or(std::nullopt), false);
}

TEST_F(SettingsScreenTest, BootSwitchWithoutAConfigurationGoesBackOff) {
  open();
  ASSERT_TRUE(waitUntil([&] { return screen->bootSwitch().control().get_sensitive(); }, 5000));
  screen->bootSwitch().control().set_active(true);
  ASSERT_TRUE(waitUntil([&] { return !messages.empty(); }, 5000));
  // Comparing the whole vector also requires that the message came just once. The switch must be
  // back off by the time the message is seen, as nothing waits in between.
  EXPECT_EQ(messages, std::vector<std::string>{app::kConnectFirstMessage});
  EXPECT_FALSE(screen->bootSwitch().active());
  EXPECT_TRUE(screen->bootSwitch().control().get_sensitive()) << screen->state()->systemBootLoading();
  EXPECT_TRUE(fakes.callsOf("pkexec").empty());
}

TEST_F(SettingsScreenTest, LinesAppearOnlyWhenSetAndTheButtonIsBusyWhileSaving) {
  SilentServer silent;
  // Set before open(), which creates the ApiService. The port is known as soon as silent is
  // constructed.
  setenv("QUENMARROW_API_URL", ("http://127.0.0.1:" + std::to_string(silent.port) + "/api/v1").c_str(), 1);
  open();
  EXPECT_FALSE(screen->errorLabel().get_visible());
  EXPECT_FALSE(screen->successLabel().get_visible());

  // All fields are still empty, so the save stops at validation and the error is there without
  // running the loop.
  screen->saveButton().clicked();
  EXPECT_TRUE(screen->errorLabel().get_visible());
  EXPECT_EQ(screen->errorLabel().get_text(), "Заполните все поля");
  EXPECT_TRUE(screen->errorLabel().get_style_context()->has_class("qm-red"));
  EXPECT_FALSE(screen->successLabel().get_visible());

  // Enter in a field does not save.
  screen->currentField().entry().set_text("old");
  screen->newField().entry().set_text("new");
  screen->repeatField().entry().set_text("new");
  screen->repeatField().entry().activate();
  // Whatever the key set going, at once or deferred through the loop, has run by now.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(screen->saveButton().busy());

  // The fields are now valid, so a request starts. The silent server never answers it, so the
  // button is still busy when the checks below run, and the earlier error must be gone.
  screen->saveButton().clicked();
  EXPECT_TRUE(screen->saveButton().busy());
  EXPECT_FALSE(screen->saveButton().get_sensitive());
  EXPECT_FALSE(screen->errorLabel().get_visible());
  EXPECT_EQ(screen->repeatField().text(), "new");
}

TEST_F(SettingsScreenTest, SignOutRunsAtOnce) {
  open();
  screen->logoutButton().clicked();
  // The loop is not run between the click and this check, so the callback has to be called within
  // the click itself.
  EXPECT_EQ(logouts, 1);
  EXPECT_TRUE(screen->logoutButton().get_style_context()->has_class("qm-danger-outline"));
}

TEST_F(SettingsScreenTest, Screenshot) {
  // The pictures show where each change ends, not a moment of its transition.
  Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  open();
  // What a user sees after a failed save, with the switches loaded.
  screen->saveButton().clicked();
  // The version and the switches load separately, so both are awaited before the picture is taken.
  ASSERT_TRUE(waitUntil([&] { return screen->versionLabel().get_visible() && loaded(); }, 5000));
  ASSERT_TRUE(waitForSettledFrame(GTK_WIDGET(window->gobj())));
  int width = 0, height = 0;
  window->get_size(width, height);
  EXPECT_EQ(width, 420);
  EXPECT_EQ(height, 580);
  const char* dir = getenv("QM_SCREENSHOT_DIR");
  // Without the directory variable the window is still captured and checked, but nothing is saved.
  // The ASSERT inside leaves only this lambda, not the test.
  auto shoot = [&](const std::string& name) {
    auto pixbuf = Gdk::Pixbuf::create(window->get_window(), 0, 0, width, height);
    ASSERT_TRUE(pixbuf);
    if (dir) pixbuf->save(std::string(dir) + "/" + name, "png");
  };
  shoot("settings.png");
  auto adj = screen->scroller().get_vadjustment();
  EXPECT_GT(adj->get_upper(), adj->get_page_size()) << "the column fits; nothing to scroll";
  // The largest scroll value is the content's height less the visible part: for 900 and 500 it
  // would be 400, which puts the last line at the bottom edge.
  adj->set_value(adj->get_upper() - adj->get_page_size());
  ASSERT_TRUE(waitForSettledFrame(GTK_WIDGET(window->gobj())));
  shoot("settings-bottom.png");
}

}  // namespace
}  // namespace qm
