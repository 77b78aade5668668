// The login screen's states through its widget tree, against the local control server.
#include "app/screens/login_screen.h"

#include <gtkmm.h>

#include <memory>
#include <string>

#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "tests/support/control_server_process.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/private_preferences.h"
#include "tests/support/widget_search.h"

namespace qm {
namespace {

using test::findByName;
using test::visibleTexts;

// Drives a real login screen in its own window and checks it through the widget tree. Each test
// gets a fresh control server whose URL goes into the environment, then a screen that is shown and
// given its initial focus. Tests type into widgets found by name, click or press Enter, and run
// the loop until the screen is idle or has reported a sign-in. Validation errors are read with no
// wait, while server answers need one.
class LoginScreenTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    test::usePrivatePreferences();
    _server = std::make_unique<test::ControlServerProcess>();
    g_setenv("QUENMARROW_API_URL", _server->apiUrl.c_str(), TRUE);
    _screen = std::make_shared<app::LoginScreen>();
    _window.set_default_size(420, 580);
    _window.add(_screen->widget());
    _window.show_all();
    _screen->focusInitial();
    // Counts instead of setting a flag, so a test can require exactly one hand-over.
    _screen->state()->onSignedIn = [this] { ++_signedIn; };
  }
  void TearDown() override {
    _screen->dispose();
    // The window outlives the screen, as members are destroyed in reverse order, so the widget is
    // taken out while its owner still exists.
    _window.remove();
    LoopTest::TearDown();
  }
  // The name must belong to an Entry in the window: the result of the cast is dereferenced
  // unchecked.
  Gtk::Entry& entry(const char* name) { return *dynamic_cast<Gtk::Entry*>(findByName(&_window, name)); }
  Gtk::Button& button() { return *dynamic_cast<Gtk::Button*>(findByName(&_window, "sign-in")); }
  // Gives "" for a hidden label as well as for an empty one, so "" means that the user sees no
  // error.
  std::string errorText() {
    auto* l = dynamic_cast<Gtk::Label*>(findByName(&_window, "login-error"));
    return l && l->is_visible() ? l->get_text() : "";
  }
  bool idle() { return !_screen->state()->loading(); }

  Gtk::Window _window;
  std::unique_ptr<test::ControlServerProcess> _server;
  std::shared_ptr<app::LoginScreen> _screen;
  int _signedIn = 0;
};

TEST_F(LoginScreenTest, ShowsItsTextsWithFocusOnTheLoginField) {
  std::vector<std::string> texts;
  visibleTexts(&_window, texts);
  for (const char* t : {"Quenmarrow", "Войдите в аккаунт", "Логин", "Пароль", "Запомнить меня", "Войти",
                        "Нет аккаунта? ", "Зарегистрироваться", "Личный кабинет (управление участниками)"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
  EXPECT_TRUE(entry("login-field").is_focus()) << "the login field is the focus widget of its window";
  EXPECT_FALSE(entry("password-field").get_visibility());
  EXPECT_EQ(entry("password-field").get_invisible_char(), gunichar(0x2022));
  EXPECT_EQ(errorText(), "");
  EXPECT_TRUE(dynamic_cast<Gtk::CheckButton*>(findByName(&_window, "remember-me"))->get_active());
}

TEST_F(LoginScreenTest, EnterWithoutAPasswordAsksForBoth) {
  // Blanks alone count as no login, even with a password present.
  entry("login-field").set_text("   ");
  entry("password-field").set_text("x");
  entry("login-field").activate();
  EXPECT_EQ(errorText(), "Введите логин и пароль");
  entry("login-field").set_text("demo");
  entry("password-field").set_text("");
  entry("password-field").activate();
  EXPECT_EQ(errorText(), "Введите логин и пароль");
}

TEST_F(LoginScreenTest, WrongCredentialsAndUnreachableServerGiveTheirTexts) {
  entry("login-field").set_text("demo");
  entry("password-field").set_text("wrong");
  button().clicked();
  EXPECT_TRUE(waitUntil([&] { return idle(); }, 10000));
  EXPECT_EQ(errorText(), "Неверный логин или пароль");
  EXPECT_TRUE(button().is_sensitive());

  // The fields are left as they were, so the second click sends the same input and only the
  // server's absence differs.
  _server.reset();  // nobody listens on that port any more
  button().clicked();
  EXPECT_EQ(errorText(), "") << "a new attempt clears the old error first";
  EXPECT_TRUE(waitUntil([&] { return idle(); }, 20000));
  // Only the prefix is compared; what follows it is left open and printed on failure.
  EXPECT_EQ(errorText().rfind("Ошибка сети: ", 0), 0u) << errorText();
  EXPECT_EQ(entry("password-field").get_text(), "wrong") << "fields keep their contents";
}

TEST_F(LoginScreenTest, BusyWhileSigningInThenHandsOverToTheHomeScreen) {
  // The one-second stall keeps the request pending long enough for the busy state to be checked
  // after the click.
  _server->addScenario(nlohmann::json::parse(R"({"method": "POST", "path": "/auth/login", "stall_seconds": 1,
                                                 "then": "answer", "status": 200, "body": {"token": "t-1"},
                                                 "times": 1})"));
  entry("login-field").set_text("  demo  ");
  entry("password-field").set_text("demo");
  button().clicked();
  EXPECT_FALSE(button().is_sensitive());
  EXPECT_TRUE(_screen->state()->loading());
  EXPECT_TRUE(waitUntil([&] { return _signedIn == 1; }, 10000));
  // A new ApiService is asked, so the sign-in must be visible outside the screen's own objects.
  auto loggedIn = run(std::make_shared<ApiService>()->isLoggedIn());
  EXPECT_EQ(loggedIn, std::optional<bool>(true));
}

}  // namespace
}  // namespace qm
