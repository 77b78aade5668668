// The settings section "Приложения без VPN" under the test's X server, inside the real settings
// screen, with real desktop entries (read by GIO) in a folder of the test's own. With
// QM_SCREENSHOT_DIR set, they leave settings-apps.png (two applications), settings-apps-picker.png
// and settings-apps-unavailable.png there.
#include "app/screens/bypass_apps_section.h"

#include <gtkmm.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/settings_screen.h"
#include "app/services/autostart_service.h"
#include "app/services/bypass_apps.h"
#include "app/services/bypass_launcher.h"
#include "app/services/vpn_service.h"
#include "core/services/api_service.h"
#include "platform/async/async.h"
#include "platform/preferences/preferences_store.h"
#include "platform/ui/theme.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/private_preferences.h"
#include "tests/support/widget_search.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using app::BypassAppsDependencies;
using app::SettingsScreen;

const std::string kSubtitle =
    "Эти приложения и всё, что они запускают, выходят в интернет напрямую, мимо туннеля. DNS — системный: пока "
    "VPN включён, это DNS туннеля.";

class BypassAppsSectionTest : public test::LoopTest {
 protected:
  void SetUp() override {
    // The installed applications: one hidden from menus, one with a field code and quoting in
    // its command, one icon as a file, one from the icon theme. GIO takes an entry only when its
    // program exists: each starts through env.
    const std::string apps = data.path();
    BypassApps::useApplicationFoldersForTesting({apps});
    const std::string icon = std::string(QM_SOURCE_DIR) + "/assets/icon.png";
    entry(apps + "/calc.desktop", "Калькулятор", "env calc-bin --mode \"two words\" %U", icon);
    entry(apps + "/mail.desktop", "Почта", "env mail-bin %u", "mail-send");
    entry(apps + "/browser.desktop", "Браузер", "env browser-bin --new-window %%s", icon);
    entry(apps + "/hidden.desktop", "Скрытое", "env hidden-bin", "", "NoDisplay=true\n");
    test::LoopTest::SetUp();
    g_main_context_pop_thread_default(_ctx);
    g_main_context_unref(_ctx);
    _ctx = g_main_context_ref(g_main_context_default());
    g_main_context_push_thread_default(_ctx);
    theme::install();
    test::usePrivatePreferences();
    setenv("HOME", home.path().c_str(), 1);
    ASSERT_TRUE(run(PreferencesStore::instance().remove(BypassApps::kPreferenceKey)));
  }
  void TearDown() override {
    if (screen) screen->dispose();
    window.reset();
    screen.reset();
    test::LoopTest::TearDown();
  }

  static void entry(const std::string& path, const std::string& name, const std::string& exec,
                    const std::string& icon, const std::string& extra = "") {
    test::writeFile(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" +
                              (icon.empty() ? "" : "Icon=" + icon + "\n") + extra);
  }

  void choose(const std::vector<std::string>& ids) { ASSERT_TRUE(run(BypassApps::setChosen(ids))); }

  void open(std::optional<std::string> unavailable = std::nullopt) {
    app::SettingsDependencies deps;
    deps.api = std::make_shared<ApiService>();
    deps.autostart = std::make_shared<AutostartService>(fakes.binDir() + "/install_service", tmp.path());
    deps.showMessage = [this](const std::string& text) { messages.push_back(text); };
    VpnService::Paths paths;
    paths.stateDir = tmp / "state";
    paths.guardMarker = tmp / "guard";
    deps.vpn = vpn = VpnService::createForTesting(paths);
    BypassAppsDependencies bypass;
    bypass.unavailableReason = [unavailable] { return unavailable; };
    bypass.launch = [this](DesktopApp app) -> Task<std::optional<std::string>> {
      launched.push_back(app);
      co_return launcherSays;
    };
    screen = std::make_shared<SettingsScreen>([]() -> Task<void> { co_return; }, deps, bypass);
    window = std::make_unique<Gtk::Window>();
    window->get_style_context()->add_class("qm-root");
    window->set_default_size(420, 580);
    window->add(screen->widget());
    window->show();
    screen->didMount();
    ASSERT_TRUE(waitUntil([&] { return !section().state()->loading(); }, 5000));
  }
  app::BypassAppsSection& section() { return screen->bypassApps(); }
  std::vector<std::string> sectionTexts() {
    std::vector<std::string> out;
    test::visibleTexts(&section(), out);
    return out;
  }
  std::vector<Gtk::Button*> buttons(const char* name) {
    std::vector<Gtk::Widget*> all;
    test::collect(section().rowsBox(), all);
    std::vector<Gtk::Button*> out;
    for (Gtk::Widget* w : all)
      if (w->get_name() == name) out.push_back(dynamic_cast<Gtk::Button*>(w));
    return out;
  }
  static std::string accessibleName(Gtk::Widget& w) {
    const char* name = atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(w.gobj())));
    return name ? name : "";
  }
  std::vector<std::string> stored() {
    auto ids = run(BypassApps::chosen());
    return ids ? *ids : std::vector<std::string>{"<no answer>"};
  }
  // The window scrolled so that the section is in view, as after Tab into it, saved as NAME.png
  // under QM_SCREENSHOT_DIR when that is set.
  void screenshotSection(const std::string& name) {
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    ASSERT_TRUE(waitForSettledFrame(GTK_WIDGET(window->gobj())));
    auto adj = screen->scroller().get_vadjustment();
    int x = 0, y = 0;
    ASSERT_TRUE(section().translate_coordinates(*screen->scroller().get_child(), 0, 0, x, y));
    adj->set_value(std::min<double>(y - 24, adj->get_upper() - adj->get_page_size()));
    ASSERT_TRUE(waitForSettledFrame(GTK_WIDGET(window->gobj())));
    int width = 0, height = 0;
    window->get_size(width, height);
    EXPECT_EQ(width, 420);
    EXPECT_EQ(height, 580);
    auto pixbuf = Gdk::Pixbuf::create(window->get_window(), 0, 0, width, height);
    ASSERT_TRUE(pixbuf);
    if (const char* dir = getenv("QM_SCREENSHOT_DIR")) pixbuf->save(std::string(dir) + "/" + name + ".png", "png");
  }
  std::vector<std::string> candidateNames() {
    std::vector<std::string> out;
    for (const DesktopApp& app : section().state()->candidates()) out.push_back(app.name);
    return out;
  }

  test::TempDir home;
  test::TempDir tmp;
  test::TempDir data;
  std::shared_ptr<VpnService> vpn;
  test::FakePrograms fakes{{"systemctl", "pkexec", "install_service"}};
  std::vector<std::string> messages;
  std::vector<DesktopApp> launched;
  std::optional<std::string> launcherSays;
  std::shared_ptr<SettingsScreen> screen;
  std::unique_ptr<Gtk::Window> window;
};

// Each chosen application as its entry names it, in the stored order, with its buttons named
// for what they do to which application; an entry that is gone stays removable only.
TEST_F(BypassAppsSectionTest, ShowsEachChosenApplicationWithItsButtons) {
  choose({"mail.desktop", "calc.desktop", "gone.desktop"});
  open();
  EXPECT_EQ(sectionTexts(), (std::vector<std::string>{
                                "Приложения без VPN", kSubtitle, "Почта", "Запустить", "Калькулятор", "Запустить",
                                "gone.desktop — Приложение не установлено", "Запустить",
                                "Закройте приложение перед запуском без VPN", "Добавить приложение"}));
  const std::vector<Gtk::Button*> launch = buttons("bypass-launch");
  const std::vector<Gtk::Button*> remove = buttons("bypass-remove");
  ASSERT_EQ(launch.size(), 3u);
  ASSERT_EQ(remove.size(), 3u);
  EXPECT_EQ(accessibleName(*launch[0]), "Запустить Почта без VPN");
  EXPECT_EQ(accessibleName(*remove[1]), "Убрать Калькулятор из списка");
  EXPECT_EQ(remove[1]->get_tooltip_text(), "Убрать Калькулятор из списка") << "an icon alone says what it does on hover";
  EXPECT_TRUE(launch[1]->get_sensitive());
  EXPECT_FALSE(launch[2]->get_sensitive()) << "nothing to launch for an entry that is gone";
  EXPECT_TRUE(remove[2]->get_sensitive());
  EXPECT_FALSE(section().unavailableLabel().get_visible());

  // "Запустить" hands the launcher the entry's command, its field codes dropped.
  launch[1]->clicked();
  ASSERT_TRUE(waitUntil([&] { return launched.size() == 1; }, 5000));
  EXPECT_EQ(launched[0].command, (std::vector<std::string>{"env", "calc-bin", "--mode", "two words"}));
  EXPECT_TRUE(messages.empty());
  // A program that ended at once: the launcher's word is shown.
  launcherSays = "Закройте приложение перед запуском без VPN";
  launch[0]->clicked();
  ASSERT_TRUE(waitUntil([&] { return !messages.empty(); }, 5000));
  EXPECT_EQ(messages, std::vector<std::string>{"Закройте приложение перед запуском без VPN"});
}

// Where the machine cannot run applications around the tunnel, the section says why, keeps the
// list, and offers nothing that would start or add one.
TEST_F(BypassAppsSectionTest, SaysWhyItIsUnavailable) {
  choose({"calc.desktop"});
  for (const char* reason : {bypass_texts::kNoCgroup2, bypass_texts::kNoUserManager}) {
    open(std::string(reason));
    EXPECT_TRUE(section().unavailableLabel().get_visible()) << reason;
    EXPECT_EQ(section().unavailableLabel().get_text(), reason);
    EXPECT_FALSE(section().addButton().get_sensitive()) << reason;
    EXPECT_FALSE(buttons("bypass-launch").at(0)->get_sensitive()) << reason;
    EXPECT_TRUE(buttons("bypass-remove").at(0)->get_sensitive()) << reason;
    const std::vector<std::string> texts = sectionTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), bypass_texts::kCloseFirst), 0) << "advice for a launch there is none of";
    section().state()->launch("calc.desktop");
    section().state()->openPicker();
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(section().picker(), nullptr);
    if (reason == bypass_texts::kNoUserManager) screenshotSection("settings-apps-unavailable");
    screen->dispose();
    window.reset();
    screen.reset();
  }
}

// "Добавить приложение" opens a picker of the installed applications, the chosen and the hidden
// ones left out, searched by name; the pick is stored and shown, and "Убрать" takes it away
// again with the keyboard's focus on the add button.
TEST_F(BypassAppsSectionTest, AddsThroughTheSearchablePickerAndRemoves) {
  choose({"mail.desktop"});
  open();
  section().addButton().clicked();
  ASSERT_TRUE(waitUntil([&] { return section().picker() && section().picker()->get_mapped(); }, 5000));
  EXPECT_EQ(section().picker()->get_title(), "Добавить приложение");
  EXPECT_EQ(candidateNames(), (std::vector<std::string>{"Браузер", "Калькулятор"}));
  EXPECT_TRUE(section().pickerSearch()->is_focus()) << "the picker opens with the keyboard in its search";

  section().pickerSearch()->set_text("КАЛЬК");
  ASSERT_TRUE(waitUntil([&] { return candidateNames() == std::vector<std::string>{"Калькулятор"}; }, 5000));
  ASSERT_TRUE(waitUntil([&] { return section().pickerList()->get_children().size() == 1; }, 5000));
  section().pickerSearch()->set_text("нет такого");
  ASSERT_TRUE(waitUntil([&] { return candidateNames().empty(); }, 5000));
  section().pickerSearch()->set_text("кальк");
  ASSERT_TRUE(waitUntil([&] { return section().pickerList()->get_children().size() == 1; }, 5000));
  // Enter in the search takes the first match.
  section().pickerSearch()->activate();
  ASSERT_TRUE(waitUntil([&] { return !section().picker()->get_visible(); }, 5000));
  EXPECT_EQ(stored(), (std::vector<std::string>{"mail.desktop", "calc.desktop"}));
  ASSERT_EQ(buttons("bypass-launch").size(), 2u);
  EXPECT_EQ(accessibleName(*buttons("bypass-launch")[1]), "Запустить Калькулятор без VPN");

  // Opened again: what was just chosen is no longer offered; a click on a row takes it.
  section().addButton().clicked();
  ASSERT_TRUE(waitUntil([&] { return section().picker()->get_mapped(); }, 5000));
  EXPECT_EQ(candidateNames(), std::vector<std::string>{"Браузер"});
  ASSERT_TRUE(waitUntil([&] { return section().pickerList()->get_children().size() == 1; }, 5000));
  section().pickerList()->get_row_at_index(0)->activate();
  ASSERT_TRUE(waitUntil([&] { return stored().size() == 3; }, 5000));
  EXPECT_EQ(stored(), (std::vector<std::string>{"mail.desktop", "calc.desktop", "browser.desktop"}));

  buttons("bypass-remove")[0]->clicked();
  ASSERT_TRUE(waitUntil([&] { return stored().size() == 2; }, 5000));
  EXPECT_EQ(stored(), (std::vector<std::string>{"calc.desktop", "browser.desktop"}));
  EXPECT_TRUE(section().addButton().is_focus());
  EXPECT_EQ(buttons("bypass-launch").size(), 2u);
}

TEST_F(BypassAppsSectionTest, Screenshot) {
  choose({"calc.desktop", "mail.desktop"});
  open();
  screenshotSection("settings-apps");
  section().addButton().clicked();
  ASSERT_TRUE(waitUntil([&] { return section().picker() && section().picker()->get_mapped(); }, 5000));
  ASSERT_TRUE(waitForSettledFrame(GTK_WIDGET(section().picker()->gobj())));
  int pw = 0, ph = 0;
  section().picker()->get_size(pw, ph);
  auto picker = Gdk::Pixbuf::create(section().picker()->get_window(), 0, 0, pw, ph);
  ASSERT_TRUE(picker);
  if (const char* dir = getenv("QM_SCREENSHOT_DIR")) picker->save(std::string(dir) + "/settings-apps-picker.png", "png");
}

}  // namespace
}  // namespace qm
