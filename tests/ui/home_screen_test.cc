// What the home screen shows for each of its states, in a real GTK window under the test's
// X server, with the real ApiService against the local control server and fake tunnel programs.
#include "app/screens/home_screen.h"

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "app/services/autostart_service.h"
#include "core/services/api_service.h"
#include "core/widgets/server_switch_dialog.h"
#include "platform/async/async.h"
#include "platform/http/http_client.h"
#include "platform/ui/theme.h"
#include "tests/support/control_server_process.h"
#include "tests/support/private_preferences.h"
#include "tests/support/vpn_service_fixture.h"
#include "tests/support/widget_search.h"

namespace qm {
namespace {

using test::findByName;
using test::shown;

using app::HomeScreen;
using app::HomeScreenDeps;

std::string labelText(Gtk::Widget* w) {
  auto* l = dynamic_cast<Gtk::Label*>(w);
  return l ? std::string(l->get_text()) : "<no label>";
}

Task<bool> fixedAnswer(bool yes) { co_return yes; }

class HomeViewTest : public test::VpnServiceFixture {
 protected:
  void SetUp() override {
    test::usePrivatePreferences();
    test::VpnServiceFixture::SetUp();
    if (IsSkipped()) return;
    static bool gtkReady = [] {
      gtk_init(nullptr, nullptr);
      Gtk::Main::init_gtkmm_internals();
      theme::install();
      return true;
    }();
    (void)gtkReady;
    setenv("QUENMARROW_API_URL", server.apiUrl.c_str(), 1);
    api = std::make_shared<ApiService>();
    ASSERT_TRUE(run(api->login("demo", "demo", false)));
  }
  void TearDown() override {
    if (screen) screen->dispose();
    window.reset();
    screen.reset();
    test::VpnServiceFixture::TearDown();
  }

  void open() {
    HomeScreenDeps deps;
    deps.api = api;
    deps.vpn = vpn;
    deps.autostart = std::make_shared<AutostartService>(tmp / "no_install_service", tmp.path());
    deps.window = nullptr;
    deps.probeHost = "127.0.0.1";
    deps.probePort = server.port;
    screen = std::make_shared<HomeScreen>(false, deps);
    window = std::make_unique<Gtk::Window>();
    window->set_default_size(420, 580);
    window->add(screen->widget());
    window->show();
  }
  void openAndLoad() {
    open();
    screen->didMount();
    ASSERT_TRUE(until([&] { return !screen->state()->loading(); }));
  }
  // The tunnel's initial status reaches the screen from an idle source, which a busy loop may
  // hold back past the load. A test whose connect shows what that status would replace (a
  // notice, an error) waits for it first.
  void waitForInitialStatus() {
    ASSERT_TRUE(until([&] { return !statuses.empty(); }));
  }
  // Lets both the test's context and GTK's default one run until `pred` holds.
  template <typename Pred>
  bool until(Pred pred, unsigned ms = 8000) {
    return waitUntilAlso(g_main_context_default(), pred, ms);
  }

  // A click (press and release) as the X server delivers it: through GTK's event dispatch,
  // grabs included.
  static void press(GdkWindow* where, double x, double y) {
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(where));
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      event->button.time = GDK_CURRENT_TIME;
      gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(where))));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }
  Gtk::Widget* w(const std::string& name) { return findByName(window.get(), name); }
  std::string badge() { return labelText(w("status-label")); }
  app::PowerButton* power() { return dynamic_cast<app::PowerButton*>(w("power-button")); }
  bool powerEnabled() {
    auto* p = power();
    EXPECT_EQ(p->get_opacity(), p->is_sensitive() ? 1.0 : 0.4);
    return p->is_sensitive();
  }
  std::vector<std::string> pickerItems() {
    std::vector<std::string> items;
    auto* picker = screen->picker();
    if (!picker) return items;
    auto model = picker->get_model();
    for (auto it = model->children().begin(); it != model->children().end(); ++it) {
      Glib::ustring text;
      it->get_value(0, text);
      items.push_back(text);
    }
    return items;
  }
  std::string pickerValue() { return screen->picker() ? std::string(screen->picker()->get_active_text()) : "<none>"; }
  // Which of the three server areas is shown.
  std::string serverArea() {
    std::string s;
    if (shown(screen->picker())) s += "picker ";
    if (shown(w("servers-spinner"))) s += "spinner ";
    if (shown(w("servers-unavailable")) && shown(w("retry-button"))) s += "retry ";
    return s;
  }

  test::ControlServerProcess server;
  std::shared_ptr<ApiService> api;
  std::shared_ptr<HomeScreen> screen;
  std::unique_ptr<Gtk::Window> window;
};

TEST_F(HomeViewTest, JustOpenedThenListFetched) {
  server.scenario(R"({"method": "GET", "path": "/servers", "stall_seconds": 1, "status": 200, "times": 1,
               "body": [{"id": 5, "name": "A", "location": "Нидерланды"}, {"id": 6, "name": "B"}]})");
  open();
  screen->didMount();
  ASSERT_TRUE(until([&] { return shown(w("servers-spinner")); }));
  EXPECT_EQ(badge(), "Отключено");
  EXPECT_TRUE(w("status-badge")->get_style_context()->has_class("qm-badge-disconnected"));
  EXPECT_EQ(labelText(w("home-title")), "Quenmarrow");
  EXPECT_TRUE(shown(w("settings-button")));
  EXPECT_FALSE(powerEnabled());
  EXPECT_EQ(serverArea(), "spinner ");
  EXPECT_FALSE(shown(w("notice-box")));
  EXPECT_FALSE(shown(w("home-error")));

  ASSERT_TRUE(until([&] { return !screen->state()->loading(); }));
  EXPECT_TRUE(powerEnabled());
  EXPECT_EQ(serverArea(), "picker ");
  EXPECT_EQ(pickerItems(), (std::vector<std::string>{"Нидерланды, A", "B"}));
  EXPECT_EQ(pickerValue(), "Нидерланды, A");
  EXPECT_FALSE(shown(w("notice-box")));
}

TEST_F(HomeViewTest, FetchFailedWithStoredListShowsItWithTheNotice) {
  std::vector<Server> stored;
  stored.emplace_back(10, "Old-A");
  stored.emplace_back(11, "Old-B");
  ASSERT_TRUE(run(api->setCachedServers(stored)));
  ASSERT_TRUE(run(api->setLastServerId(11)));
  server.scenario(R"({"method": "GET", "path": "/servers", "status": 500, "body": {"error": "down"}})");
  openAndLoad();
  EXPECT_TRUE(powerEnabled());
  EXPECT_EQ(serverArea(), "picker ");
  EXPECT_EQ(pickerItems(), (std::vector<std::string>{"Old-A", "Old-B"}));
  EXPECT_EQ(pickerValue(), "Old-B");
  EXPECT_TRUE(shown(w("notice-box")));
  EXPECT_EQ(labelText(w("notice-text")),
            "Переключение между серверами сейчас недоступно. Выберите сервер и подключитесь к последнему доступному.");
}

TEST_F(HomeViewTest, FetchFailedWithNothingStoredOffersRetryAndATrayTunnelEnablesThePower) {
  server.scenario(R"({"method": "GET", "path": "/servers", "status": 500, "body": {"error": "down"}, "times": 1})");
  openAndLoad();
  EXPECT_EQ(serverArea(), "retry ");
  EXPECT_EQ(labelText(w("servers-unavailable")), "Нет соединения с сервером. Проверьте интернет.");
  EXPECT_EQ(dynamic_cast<Gtk::Button*>(w("retry-button"))->get_label(), "Повторить");
  EXPECT_FALSE(powerEnabled());

  // Someone else (the tray, a terminal) brought the tunnel up: the button now takes it down.
  interfaceUp("quenmarrow_vpn");
  ASSERT_TRUE(until([&] { return badge() == "Подключено"; }));
  EXPECT_TRUE(powerEnabled());
  EXPECT_TRUE(power()->connected());

  dynamic_cast<Gtk::Button*>(w("retry-button"))->clicked();
  ASSERT_TRUE(until([&] { return serverArea() == "picker "; }));
  EXPECT_EQ(pickerItems().size(), 4u);
}

TEST_F(HomeViewTest, EmptyListShowsRetryAndDisablesThePower) {
  server.scenario(R"({"method": "GET", "path": "/servers", "status": 200, "body": []})");
  openAndLoad();
  EXPECT_EQ(serverArea(), "retry ");
  EXPECT_FALSE(powerEnabled());
}

TEST_F(HomeViewTest, PowerPressConnectsThroughConnectingAndShowsFailures) {
  openAndLoad();
  fakes.sleepBeforeAnswer("pkexec", 0.5);
  power()->clicked();
  ASSERT_TRUE(until([&] { return badge() == "Подключение…"; }));
  EXPECT_TRUE(w("status-badge")->get_style_context()->has_class("qm-badge-connecting"));
  EXPECT_TRUE(powerEnabled());
  EXPECT_FALSE(power()->connected());
  EXPECT_EQ(serverArea(), "picker ");
  ASSERT_TRUE(until([&] { return badge() == "Подключено"; }));
  EXPECT_TRUE(w("status-badge")->get_style_context()->has_class("qm-badge-connected"));
  EXPECT_TRUE(power()->connected());

  power()->clicked();
  ASSERT_TRUE(until([&] { return badge() == "Отключено"; }));
  EXPECT_FALSE(power()->connected());

  server.scenario(R"({"method": "POST", "path": "/connect", "status": 403, "body": {"error": "Подписка истекла"}})");
  power()->clicked();
  ASSERT_TRUE(until([&] { return badge() == "Ошибка"; }));
  EXPECT_TRUE(w("status-badge")->get_style_context()->has_class("qm-badge-error"));
  EXPECT_TRUE(powerEnabled());
  EXPECT_EQ(serverArea(), "picker ");
  EXPECT_TRUE(shown(w("home-error")));
  EXPECT_EQ(labelText(w("home-error")), "Exception: Подписка истекла");
}

TEST_F(HomeViewTest, StoredConfigurationConnectShowsNoticeAndGreenButton) {
  openAndLoad();
  waitForInitialStatus();
  ASSERT_TRUE(run(api->setWgConfig(1, "[Interface]\nPrivateKey = c3RvcmVk\n\n[Peer]\nAllowedIPs = 0.0.0.0/0\n")));
  server.scenario(R"({"method": "POST", "path": "/connect", "status": 500, "body": {"error": "boom"}})");
  power()->clicked();
  ASSERT_TRUE(until([&] { return badge() == "Подключено"; }));
  EXPECT_TRUE(power()->connected());
  EXPECT_TRUE(shown(w("notice-box")));
  EXPECT_EQ(labelText(w("notice-text")),
            "Переключение между серверами сейчас недоступно, подключаем к последнему доступному серверу");
  EXPECT_FALSE(shown(w("home-error")));
}

TEST_F(HomeViewTest, NoticeAndErrorShowTogetherNoticeFirst) {
  openAndLoad();
  waitForInitialStatus();
  ASSERT_TRUE(run(api->setWgConfig(1, "[Interface]\nPrivateKey = c3RvcmVk\n")));
  server.scenario(R"({"method": "POST", "path": "/connect", "status": 500, "body": {"error": "boom"}})");
  fakes.script("tunnel_helper", "echo 'awg-quick failed' >&2; exit 1");
  power()->clicked();
  ASSERT_TRUE(until([&] { return badge() == "Ошибка"; }));
  ASSERT_TRUE(shown(w("notice-box")) && shown(w("home-error")));
  EXPECT_EQ(labelText(w("home-error")), "awg-quick failed");
  int noticeY = 0, errorY = 0, x = 0;
  until([&] { return w("home-error")->get_allocated_height() > 1; });
  w("notice-box")->translate_coordinates(*window, 0, 0, x, noticeY);
  w("home-error")->translate_coordinates(*window, 0, 0, x, errorY);
  EXPECT_LT(noticeY, errorY);
}

// A failure that reads as one long line (a path, an address) or as many lines never widens the
// window past its 420 px nor pushes the screen down: it wraps anywhere and scrolls in a few lines.
TEST_F(HomeViewTest, ALongFailureWrapsAndScrollsInsideTheWindow) {
  openAndLoad();
  waitForInitialStatus();
  const std::string path = "/etc/amnezia/amneziawg/" + std::string(300, 'q') + ".conf";
  // The tool's transcript before the helper's own line stays out of the window.
  fakes.script("tunnel_helper", "echo '[#] ip link add quenmarrow_vpn type amneziawg' >&2; "
                                "echo 'tunnel_helper: cannot open " + path + ": Permission denied' >&2; exit 1");
  power()->clicked();
  ASSERT_TRUE(until([&] { return badge() == "Ошибка"; }));
  EXPECT_EQ(labelText(w("home-error")), "cannot open " + path + ": Permission denied");
  until([&] { return w("home-error-scroller")->get_allocated_height() > 60; });
  int width = 0, height = 0;
  window->get_size(width, height);
  EXPECT_EQ(width, 420);
  EXPECT_EQ(height, 580);
  EXPECT_LE(w("home-error-scroller")->get_allocated_height(), 96);
  EXPECT_LE(w("home-error")->get_allocated_width(), 420);
}

TEST_F(HomeViewTest, ARefusedSwitchPutsANewPickerBackOnTheSelectedServer) {
  openAndLoad();
  screen->state()->confirmSwitch = [](Server) { return fixedAnswer(false); };
  power()->clicked();
  ASSERT_TRUE(until([&] { return badge() == "Подключено"; }));
  Gtk::ComboBoxText* before = screen->picker();
  before->set_active(2);
  ASSERT_TRUE(until([&] { return screen->picker() != before; }));
  EXPECT_EQ(pickerValue(), pickerItems()[0]);
  EXPECT_EQ(screen->state()->selected()->id(), 1);
  EXPECT_EQ(badge(), "Подключено");

  // Disconnected, a pick selects at once and keeps the same picker.
  power()->clicked();
  ASSERT_TRUE(until([&] { return badge() == "Отключено"; }));
  Gtk::ComboBoxText* current = screen->picker();
  current->set_active(3);
  ASSERT_TRUE(until([&] { return screen->state()->selected()->id() == 4; }));
  EXPECT_EQ(screen->picker(), current);
}

TEST_F(HomeViewTest, TheMouseWheelOverThePickerNeverPicksAServer) {
  openAndLoad();
  int asked = 0;
  screen->state()->confirmSwitch = [&asked](Server) {
    ++asked;
    return fixedAnswer(true);
  };
  ASSERT_GE(pickerItems().size(), 3u);
  const std::string before = pickerValue();
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    if (connected) {
      power()->clicked();
      ASSERT_TRUE(until([&] { return badge() == "Подключено"; }));
    }
    for (auto direction : {GDK_SCROLL_DOWN, GDK_SCROLL_DOWN, GDK_SCROLL_DOWN, GDK_SCROLL_UP}) {
      GdkEvent* event = gdk_event_new(GDK_SCROLL);
      event->scroll.window = GDK_WINDOW(g_object_ref(window->get_window()->gobj()));
      event->scroll.direction = direction;
      event->scroll.time = GDK_CURRENT_TIME;
      gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
      // Delivered to the picker as GTK delivers a wheel step over it.
      gtk_widget_event(GTK_WIDGET(screen->picker()->gobj()), event);
      gdk_event_free(event);
    }
    // The picker's "changed" is acted on at idle; an idle queued after it runs after it.
    bool settled = false;
    Glib::signal_idle().connect_once([&] { settled = true; });
    ASSERT_TRUE(until([&] { return settled; }));
    EXPECT_EQ(pickerValue(), before);
    EXPECT_EQ(screen->state()->selected()->id(), 1);
    EXPECT_EQ(asked, 0);
  }
}

// The dialog itself: its texts and buttons, and every way of closing it.
TEST_F(HomeViewTest, SwitchDialogAsksWithTheServerNameAndOnlyYesConfirms) {
  open();
  Server server(9, "DE-1", std::string("Франкфурт"));
  EXPECT_EQ(serverSwitchQuestion(server), "Переключиться на «Франкфурт, DE-1»? Текущее подключение будет разорвано.");
  enum class Close { Yes, No, Escape, Delete, ClickOutside };
  for (Close how : {Close::Yes, Close::No, Close::Escape, Close::Delete, Close::ClickOutside}) {
    SCOPED_TRACE(int(how));
    auto task = confirmServerSwitch(screen->widget(), server);
    task.start();
    Gtk::Dialog* dialog = nullptr;
    ASSERT_TRUE(until([&] {
      for (auto* top : Gtk::Window::list_toplevels())
        if (top->get_name() == "server-switch-dialog" && top->is_visible()) dialog = dynamic_cast<Gtk::Dialog*>(top);
      return dialog != nullptr;
    }));
    EXPECT_EQ(dialog->get_title(), "Сменить сервер?");
    EXPECT_TRUE(dialog->get_modal());
    EXPECT_EQ(labelText(findByName(dialog, "server-switch-text")),
              "Переключиться на «Франкфурт, DE-1»? Текущее подключение будет разорвано.");
    // "Нет" comes first, then "Да".
    std::vector<std::string> buttons;
    for (auto* child : dialog->get_action_area()->get_children())
      if (auto* b = dynamic_cast<Gtk::Button*>(child)) buttons.push_back(b->get_label());
    EXPECT_EQ(buttons, (std::vector<std::string>{"Нет", "Да"}));
    // The asker destroys the dialog as soon as it has the answer, so the answer must reach it
    // only once the closing signal is over: never while the close below is still running.
    struct Watch {
      bool closing = true;
      bool destroyedWhileClosing = false;
    } watch;
    g_signal_connect(dialog->gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* w = static_cast<Watch*>(data);
                       w->destroyedWhileClosing = w->destroyedWhileClosing || w->closing;
                     }),
                     &watch);
    switch (how) {
      case Close::Yes:
        dynamic_cast<Gtk::Button*>(findByName(dialog, "server-switch-yes"))->clicked();
        break;
      case Close::No:
        dynamic_cast<Gtk::Button*>(findByName(dialog, "server-switch-no"))->clicked();
        break;
      case Close::Escape:
        // The key binding signal that Escape emits on a dialog.
        g_signal_emit_by_name(dialog->gobj(), "close");
        break;
      case Close::Delete:
        dialog->close();  // the window's close button: a delete event
        break;
      case Close::ClickOutside:
        // A press inside the dialog leaves it open; one on the window behind it is a "no".
        press(dialog->get_window()->gobj(), dialog->get_width() / 2, dialog->get_height() / 2);
        EXPECT_FALSE(task.done());
        EXPECT_TRUE(dialog->is_visible());
        press(window->get_window()->gobj(), 5, 5);
        break;
    }
    watch.closing = false;
    ASSERT_TRUE(until([&] { return task.done(); }));
    EXPECT_EQ(task.result(), how == Close::Yes) << int(how);
    EXPECT_FALSE(watch.destroyedWhileClosing);
  }
}

}  // namespace
}  // namespace qm
