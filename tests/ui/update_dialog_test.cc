// The update dialog under a real X server: its phases as the widget tree shows them, driven by
// a stand-in service that the test steps along, and once end to end with the real service
// against the local https server.
#include "app/screens/update_dialog.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/screens/update_dialog_state.h"
#include "app/screens/update_dialog_view.h"
#include "platform/async/async.h"
#include "platform/files/own_files.h"
#include "platform/http/http_client.h"
#include "platform/process/process.h"
#include "platform/system/system_paths.h"
#include "platform/ui/theme.h"
#include "tests/support/control_server_process.h"
#include "tests/support/fake_programs.h"
#include "tests/support/loop_fixture.h"
#include "tests/support/stepped_update_service.h"
#include "tests/support/widget_search.h"

namespace qm::app {
namespace {

using test::collect;
using test::shown;
using test::SteppedUpdateService;

// Runs the dialog on GTK's own loop and looks at it from outside: open() starts showUpdateDialog
// as a task, dialog() finds the resulting window among the toplevels, and the helpers below look
// up its widgets by name. Tests alternate a step of the service or a button press with a check of
// what is on screen. The task stands for the caller waiting on the dialog, so its end is what
// closed() reports.
class UpdateDialogTest : public test::LoopTest {
 protected:
  void SetUp() override {
    // GTK's events arrive on the global default context: run that one.
    _ctx = g_main_context_ref(g_main_context_default());
    // LoopTest::SetUp is not called here; _ctx and the thread's default context are set by hand so
    // that waits on _ctx also dispatch GTK events.
    g_main_context_push_thread_default(_ctx);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (tools/with-display.sh)";
    Gtk::Main::init_gtkmm_internals();
    theme::install();
    _main = std::make_unique<Gtk::Window>();
    _main->set_title("Quenmarrow");
    _main->set_default_size(420, 580);
    _main->get_style_context()->add_class("qm-root");
    _main->show_all();
  }
  void TearDown() override {
    // Dropping the task first lets a dialog left open by a test go away while its loop still
    // exists; the iterations below then run what that queued.
    _task.reset();
    _main.reset();
    while (g_main_context_iteration(_ctx, FALSE)) {
    }
    LoopTest::TearDown();
  }

  // Opens the dialog as the home screen does and waits until it is on screen.
  void open(std::shared_ptr<UpdateDialogState> state) {
    _state = state;
    _task = showUpdateDialog(state);
    _task.start();
    ASSERT_TRUE(waitUntil([&] { return dialog() && dialog()->get_mapped(); }, 5000));
  }
  std::shared_ptr<UpdateDialogState> offer(std::shared_ptr<UpdateService> service) {
    return std::make_shared<UpdateDialogState>(AppUpdate{"2.0.1+7", "https://h/app.deb"}, service);
  }
  // Null when no dialog exists, which the tests use to see that one is gone. With two open it
  // would return whichever GTK lists first.
  UpdateDialog* dialog() {
    for (Gtk::Window* w : Gtk::Window::list_toplevels())
      if (auto* d = dynamic_cast<UpdateDialog*>(w)) return d;
    return nullptr;
  }
  bool closed() { return _task.done(); }
  // Both the name and the type must match, otherwise the result is null. Call it only while a
  // dialog exists: the search starts from that window.
  template <typename W = Gtk::Widget>
  W* find(const std::string& name) {
    std::vector<Gtk::Widget*> all;
    collect(*dialog(), all);
    for (auto* w : all)
      if (w->get_name() == name)
        if (auto* typed = dynamic_cast<W*>(w)) return typed;
    return nullptr;
  }
  std::string body() { return find<Gtk::Label>("update-body")->get_text(); }
  // A hidden label yields a marker instead of its text, so a stale percentage left in a hidden
  // label cannot pass for one on screen.
  std::string percent() {
    auto* p = find<Gtk::Label>("update-percent");
    return shown(*p) ? std::string(p->get_text()) : std::string("(hidden)");
  }
  Gtk::ProgressBar* bar() { return find<Gtk::ProgressBar>("update-progress"); }
  bool barShown() { return shown(*bar()); }
  bool barRunning() { return bar()->get_style_context()->has_class("qm-pulsing"); }
  // The buttons on screen, left to right; the filled one marked with "*".
  std::vector<std::string> buttons() {
    std::vector<std::string> out;
    auto* box = find<Gtk::Box>("update-actions");
    for (Gtk::Widget* child : box->get_children())
      if (auto* b = dynamic_cast<Gtk::Button*>(child); b && shown(*b))
        out.push_back(b->get_label() + (b->get_style_context()->has_class("qm-primary") ? "*" : ""));
    return out;
  }
  // Matches the exact label among the buttons on screen and runs the handlers within the call. A
  // label not found fails the test instead of passing quietly.
  void click(const std::string& label) {
    auto* box = find<Gtk::Box>("update-actions");
    for (Gtk::Widget* child : box->get_children())
      if (auto* b = dynamic_cast<Gtk::Button*>(child); b && shown(*b) && b->get_label() == label) {
        b->clicked();
        return;
      }
    ADD_FAILURE() << "no button " << label;
  }
  // Builds a key event by hand and delivers it directly to the dialog, so it is handled before
  // this returns, without a window manager or keyboard focus.
  void pressEscape() {
    GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free() drops the event's reference to its window, so the event must own one of its
    // own.
    ev->key.window = GDK_WINDOW(g_object_ref(dialog()->get_window()->gobj()));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = GDK_KEY_Escape;
    // GTK expects key events to name the device they came from; a new event has none.
    gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(GTK_WIDGET(dialog()->gobj()), ev);
    gdk_event_free(ev);
  }
  // Waits until the dialog's state reached `phase` (the stepped service completes at once; the
  // view follows each change as it is made).
  void reach(UpdatePhase phase) {
    ASSERT_TRUE(waitUntil([&] { return _state->phase() == phase; }, 5000)) << "phase " << int(_state->phase());
  }

  std::unique_ptr<Gtk::Window> _main;
  std::shared_ptr<UpdateDialogState> _state;
  // Owns the running showUpdateDialog() call; resetting it stands for the caller going away.
  Task<void> _task;
};

using Buttons = std::vector<std::string>;

TEST_F(UpdateDialogTest, OfferNamesTheVersionOverTheMainWindowAndLaterCloses) {
  auto service = std::make_shared<SteppedUpdateService>();
  open(offer(service));
  EXPECT_TRUE(dialog()->get_modal());
  EXPECT_EQ(dialog()->get_transient_for(), nullptr) << "no view host here: on its own";
  EXPECT_EQ(find<Gtk::Label>("update-title")->get_text(), "Доступно обновление");
  EXPECT_EQ(body(), "Вышла версия 2.0.1+7. Установить?");
  EXPECT_FALSE(barShown());
  EXPECT_EQ(percent(), "(hidden)");
  EXPECT_EQ(buttons(), (Buttons{"Позже", "Установить*"}));

  click("Позже");
  ASSERT_TRUE(waitUntil([&] { return closed(); }, 3000));
  EXPECT_EQ(dialog(), nullptr) << "the dialog ends with its caller's wait";
  EXPECT_EQ(service->downloads, 0);
  EXPECT_FALSE(_state->mounted());
}

TEST_F(UpdateDialogTest, EscapeOrTheWindowsCloseButtonActsAsTheClosingButton) {
  auto service = std::make_shared<SteppedUpdateService>();
  open(offer(service));
  pressEscape();
  ASSERT_TRUE(waitUntil([&] { return closed(); }, 3000));

  open(offer(service));
  gtk_window_close(GTK_WINDOW(dialog()->gobj()));  // what the window manager's close button sends
  ASSERT_TRUE(waitUntil([&] { return closed(); }, 3000));
  EXPECT_EQ(service->downloads, 0);
}

TEST_F(UpdateDialogTest, DownloadRunsTheBarUntilTheFirstReportThenShowsTheFraction) {
  auto service = std::make_shared<SteppedUpdateService>();
  open(offer(service));
  click("Установить");
  reach(UpdatePhase::downloading);
  EXPECT_EQ(service->downloads, 1);
  EXPECT_EQ(body(), "Скачиваем обновление…");
  EXPECT_TRUE(barShown());
  // Before the first report the bar pulses although the label already reads 0%, so the two are
  // checked separately.
  EXPECT_TRUE(barRunning());
  EXPECT_EQ(percent(), "0%");
  EXPECT_EQ(buttons(), (Buttons{"Отмена"}));

  struct Report {
    double fraction;
    const char* percent;
  };
  // The label rounds to the nearest whole percent: 0.426 gives 43 and 0.995 gives 100, where
  // cutting off would give 42 and 99. The bar keeps the exact fraction.
  for (Report r : {Report{0.004, "0%"}, Report{0.426, "43%"}, Report{0.995, "100%"}, Report{1.0, "100%"}}) {
    // No wait follows: the view has to change within the call.
    service->progress(r.fraction);
    EXPECT_FALSE(barRunning()) << r.fraction;
    EXPECT_DOUBLE_EQ(bar()->get_fraction(), r.fraction);
    EXPECT_EQ(percent(), r.percent);
  }
}

TEST_F(UpdateDialogTest, InstallingOffersNoWayToCloseThenDoneOffersTheRestart) {
  auto service = std::make_shared<SteppedUpdateService>();
  open(offer(service));
  click("Установить");
  reach(UpdatePhase::downloading);
  service->finishDownload("/tmp/quenmarrow-update-1.deb");
  reach(UpdatePhase::installing);
  EXPECT_EQ(body(), "Установка… Подтвердите в диалоге системы.");
  EXPECT_TRUE(barShown());
  EXPECT_TRUE(barRunning());
  EXPECT_EQ(percent(), "(hidden)");
  // With no closing button offered, Escape and the window's close button have nothing to act as.
  EXPECT_EQ(buttons(), Buttons{});
  EXPECT_EQ(service->installed, std::vector<std::string>{"/tmp/quenmarrow-update-1.deb"});

  // Escape is handled as it is delivered; the close button's request arrives from the loop.
  int deletes = 0;
  auto counting = dialog()->signal_delete_event().connect(
      [&](GdkEventAny*) {
        // Returning false passes the event on, so the dialog's own handler still decides whether
        // to close.
        ++deletes;
        return false;
      },
      false);  // before the dialog's own handler, which ends the emission
  pressEscape();
  gtk_window_close(GTK_WINDOW(dialog()->gobj()));
  ASSERT_TRUE(waitUntil([&] { return deletes == 1; }, 3000));
  // The handler refers to a local of this test, while the dialog can live on until TearDown.
  counting.disconnect();
  // A close that had been let through would hide the dialog at once and end it from the loop.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_FALSE(closed());
  EXPECT_TRUE(dialog()->get_visible());
  EXPECT_EQ(_state->phase(), UpdatePhase::installing);

  service->finishInstall(InstallResult{0, ""});
  reach(UpdatePhase::done);
  EXPECT_EQ(body(), "Обновление установлено. Перезапустить приложение?");
  EXPECT_FALSE(barShown());
  EXPECT_EQ(buttons(), (Buttons{"Позже", "Перезапустить*"}));

  // A restart that cannot start changes nothing visible.
  service->restartFails = true;
  click("Перезапустить");
  ASSERT_TRUE(waitUntil([&] { return service->restarts == 1; }, 3000));
  // Whatever the failed restart set going from the loop has happened.
  ASSERT_TRUE(runUntilIdle());
  EXPECT_EQ(service->restarts, 1);
  EXPECT_FALSE(closed());
  EXPECT_EQ(body(), "Обновление установлено. Перезапустить приложение?");
  EXPECT_EQ(buttons(), (Buttons{"Позже", "Перезапустить*"}));
  service->restartFails = false;
  click("Перезапустить");
  // Waiting for at least two and then checking for exactly two reports a surplus restart at once
  // instead of running into the timeout.
  ASSERT_TRUE(waitUntil([&] { return service->restarts >= 2; }, 3000));
  EXPECT_EQ(service->restarts, 2);
}

TEST_F(UpdateDialogTest, LaterAfterTheInstallationKeepsThisClientRunning) {
  auto service = std::make_shared<SteppedUpdateService>();
  open(offer(service));
  click("Установить");
  reach(UpdatePhase::downloading);
  service->finishDownload("/tmp/quenmarrow-update-1.deb");
  reach(UpdatePhase::installing);
  service->finishInstall(InstallResult{0, ""});
  reach(UpdatePhase::done);
  click("Позже");
  ASSERT_TRUE(waitUntil([&] { return closed(); }, 3000));
  EXPECT_EQ(service->restarts, 0);
}

TEST_F(UpdateDialogTest, EveryFailureShowsItsTextInRedAndRetryDownloadsAgain) {
  auto service = std::make_shared<SteppedUpdateService>();
  open(offer(service));
  click("Установить");
  reach(UpdatePhase::downloading);

  enum class Step { download, install };
  // One way to fail: the phase it happens in, the call that makes the stepped service fail, and
  // the full text the body must show.
  struct Case {
    Step failsAt;
    std::function<void(SteppedUpdateService&)> fail;
    std::string shown;
  };
  // An HttpError shows its own message, or a fixed word when that is empty; the other exceptions
  // get the prefix "Exception: ". A non-zero exit code counts as a failure too: the text that came
  // with it is shown if there is some, otherwise the code, as in "exit 126".
  const std::vector<Case> cases = {
      {Step::download,
       [](SteppedUpdateService& s) { s.failDownload(std::make_exception_ptr(HttpError(HttpError::Kind::Connection, ""))); },
       "Ошибка: неизвестная"},
      {Step::download,
       [](SteppedUpdateService& s) {
         s.failDownload(std::make_exception_ptr(HttpError(HttpError::Kind::BadResponse, "Сервер ответил 503")));
       },
       "Ошибка: Сервер ответил 503"},
      {Step::download,
       [](SteppedUpdateService& s) { s.failDownload(std::make_exception_ptr(FileError("file exists"))); },
       "Ошибка: Exception: file exists"},
      {Step::install, [](SteppedUpdateService& s) { s.finishInstall(InstallResult{126, ""}); },
       "Ошибка: Exception: exit 126"},
      {Step::install,
       [](SteppedUpdateService& s) { s.finishInstall(InstallResult{1, "auto-install not supported on this platform"}); },
       "Ошибка: Exception: auto-install not supported on this platform"},
      {Step::install, [](SteppedUpdateService& s) { s.failInstall(std::make_exception_ptr(ProcessError("pkexec: not found"))); },
       "Ошибка: Exception: pkexec: not found"},
  };
  // Starts at 1 for the download begun above. Each retry adds one, so after the six cases the
  // service has seen seven.
  int downloads = 1;
  // Each pass starts and ends in the downloading phase, which lets the cases follow one another in
  // one dialog. An install case first finishes the download to get to its phase.
  for (const Case& c : cases) {
    if (c.failsAt == Step::install) {
      service->finishDownload("/tmp/quenmarrow-update-" + std::to_string(downloads) + ".deb");
      reach(UpdatePhase::installing);
    }
    c.fail(*service);
    reach(UpdatePhase::error);
    EXPECT_EQ(body(), c.shown);
    EXPECT_TRUE(find<Gtk::Label>("update-body")->get_style_context()->has_class("qm-red")) << c.shown;
    EXPECT_FALSE(barShown());
    EXPECT_EQ(buttons(), (Buttons{"Закрыть", "Повторить"}));

    // A complete new download, from the start.
    click("Повторить");
    reach(UpdatePhase::downloading);
    EXPECT_EQ(service->downloads, ++downloads);
    EXPECT_EQ(body(), "Скачиваем обновление…");
    // The red class belongs to the error text; left on, it would colour the next download's
    // message.
    EXPECT_FALSE(find<Gtk::Label>("update-body")->get_style_context()->has_class("qm-red"));
    EXPECT_TRUE(barRunning());
    EXPECT_EQ(percent(), "0%");
  }
  service->failDownload(std::make_exception_ptr(HttpError(HttpError::Kind::ReceiveTimeout, "Socket I/O timed out")));
  reach(UpdatePhase::error);
  click("Закрыть");
  ASSERT_TRUE(waitUntil([&] { return closed(); }, 3000));
}

TEST_F(UpdateDialogTest, CancelClosesWithoutAnErrorAndClosingCancelsTheDownload) {
  auto service = std::make_shared<SteppedUpdateService>();
  open(offer(service));
  click("Установить");
  reach(UpdatePhase::downloading);
  service->progress(0.3);
  click("Отмена");
  ASSERT_TRUE(waitUntil([&] { return closed(); }, 3000));
  EXPECT_TRUE(service->token->isCancelled());
  EXPECT_EQ(_state->phase(), UpdatePhase::downloading) << "no error after a cancellation";
  EXPECT_FALSE(_state->errorText());

  // Escape while downloading is "Отмена".
  open(offer(service));
  click("Установить");
  reach(UpdatePhase::downloading);
  pressEscape();
  ASSERT_TRUE(waitUntil([&] { return closed(); }, 3000));
  EXPECT_TRUE(service->token->isCancelled());

  // A dialog that goes away with its caller cancels the download too.
  open(offer(service));
  click("Установить");
  reach(UpdatePhase::downloading);
  ASSERT_FALSE(service->token->isCancelled());
  // Destroys the call while it is suspended. The token is checked on the next line without running
  // the loop, so the cancellation has to happen during the destruction itself.
  _task.reset();
  EXPECT_TRUE(service->token->isCancelled());
  waitUntil([&] { return dialog() == nullptr; }, 3000);
  EXPECT_EQ(dialog(), nullptr);
}

// ---------------------------------------------------------------------------------------------

class UpdateDialogRealServiceTest : public UpdateDialogTest {
 protected:
  // Sets up real files served over TLS with certificates made for this run. The service gets the
  // matching CA file through its options, and the fake programs stand in for the system's
  // installers.
  void SetUp() override {
    UpdateDialogTest::SetUp();
    _certs = test::makeTestCertificates(_certDir.path());
    test::writeFile(_files / "app.deb", std::string(256 * 1024, 'd'));
    test::writeFile(_files / "big.deb", std::string(4 * 1024 * 1024, 'b'));
    test::ControlServerProcess::Options o;
    o.filesDir = _files.path();
    o.tls = _certs;
    _server = std::make_unique<test::ControlServerProcess>(o);
    ASSERT_TRUE(_server->started());
    // Ends up in the name of the downloaded file through the service's clock. The process id keeps
    // test processes running side by side apart: for id 1234 the stamp is 5000001234000.
    _stamp = 5'000'000'000'000LL + static_cast<long long>(getpid()) * 1000;
  }
  void TearDown() override {
    // The download lands in the common temporary directory, outside the TempDir members, so it has
    // to be removed by hand.
    removeQuietly(target());
    UpdateDialogTest::TearDown();
  }
  std::shared_ptr<UpdateDialogState> offerFile(const std::string& name) {
    UpdateServiceOptions o;
    o.caFile = _certs.caFile;
    // Copied so that the clock holds the number itself and not a pointer to the fixture.
    long long stamp = _stamp;
    o.now = [stamp] { return stamp; };
    return std::make_shared<UpdateDialogState>(AppUpdate{"2.0.0", _server->origin + "/files/" + name},
                                               std::make_shared<UpdateService>(o));
  }
  std::string target() { return tempDir() + "/quenmarrow-update-" + std::to_string(_stamp) + ".deb"; }
  static bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }

  test::TempDir _certDir;
  test::TempDir _files;
  test::TestCertificates _certs;
  std::unique_ptr<test::ControlServerProcess> _server;
  long long _stamp = 0;
  test::FakePrograms _fakes{{"pkexec", "dpkg", "rpm"}};
};

TEST_F(UpdateDialogRealServiceTest, DownloadsOverVerifiedHttpsAndInstallsWithDpkg) {
  open(offerFile("app.deb"));
  click("Установить");
  // Waiting for either end makes a failure show up at once; the body compared next then prints the
  // error text.
  ASSERT_TRUE(
      waitUntil([&] { return _state->phase() == UpdatePhase::done || _state->phase() == UpdatePhase::error; }, 20000));
  ASSERT_EQ(body(), "Обновление установлено. Перезапустить приложение?");
  EXPECT_DOUBLE_EQ(_state->progress(), 1.0);
  EXPECT_EQ(_fakes.callsOf("dpkg"), (std::vector<std::vector<std::string>>{{"dpkg", "-i", target()}}));
  EXPECT_EQ(test::readFile(target()), std::string(256 * 1024, 'd'));
}

TEST_F(UpdateDialogRealServiceTest, CancelDuringTheDownloadLeavesNoFile) {
  open(offerFile("big.deb?slow=100"));
  // The query stays in the file's extension, so the name differs from target() and TearDown would
  // not remove it.
  const std::string partial = tempDir() + "/quenmarrow-update-" + std::to_string(_stamp) + ".deb?slow=100";
  click("Установить");
  // A first report proves that the transfer is running, so the partial file can be expected on
  // disk.
  ASSERT_TRUE(waitUntil([&] { return _state->progress() > 0; }, 10000));
  EXPECT_FALSE(barRunning()) << "the bar shows the fraction once a report came";
  EXPECT_TRUE(exists(partial));
  click("Отмена");
  ASSERT_TRUE(waitUntil([&] { return closed(); }, 3000));
  // The download removes it as it ends; the directory tells when.
  EXPECT_TRUE(waitUntilInDir(tempDir(), [&] { return !exists(partial); }, 5000));
  EXPECT_FALSE(exists(partial)) << "the partial file is removed";
  // Matters when the check above failed: otherwise the file is gone already.
  removeQuietly(partial);
  EXPECT_TRUE(_fakes.calls().empty()) << "nothing was installed";
}

// ---------------------------------------------------------------------------------------------

// Every phase over a main window of the real size: the dialog lies inside it and no text is
// cut. With QM_SCREENSHOT_DIR set, each phase is also saved as update-<phase>.png.
class UpdateDialogLookTest : public UpdateDialogTest {
 protected:
  void SetUp() override {
    UpdateDialogTest::SetUp();
    // The pictures show where each change ends, not a moment of its transition.
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    _main->move(200, 150);
    _main->resize(420, 580);
  }
  // Takes the dialog as a parameter because the test below builds two itself. First the frame must
  // lie inside the main window, then each visible widget must have got at least its minimum size,
  // which is how cut text shows.
  void check(UpdateDialog& d, const std::string& phase) {
    // Everything asked of both windows is placed, laid out and drawn.
    ASSERT_TRUE(waitForSettledFrame(GTK_WIDGET(_main->gobj()))) << phase;
    ASSERT_TRUE(waitForSettledFrame(GTK_WIDGET(d.gobj()))) << phase;
    int mx = 0, my = 0, dx = 0, dy = 0;
    // Both origins are in root window coordinates and so can be compared directly.
    _main->get_window()->get_origin(mx, my);
    d.get_window()->get_origin(dx, dy);
    const int dw = d.get_allocated_width(), dh = d.get_allocated_height();
    EXPECT_EQ(_main->get_allocated_width(), 420);
    EXPECT_EQ(_main->get_allocated_height(), 580);
    // With the main window at (200, 150) its right and bottom limits are 620 and 730, so a dialog
    // 300 wide may start at 320 at most.
    EXPECT_GE(dx, mx) << phase;
    EXPECT_GE(dy, my) << phase;
    EXPECT_LE(dx + dw, mx + 420) << phase;
    EXPECT_LE(dy + dh, my + 580) << phase;
    // A widget that got less than it asks for is clipped.
    std::vector<Gtk::Widget*> all;
    collect(d, all);
    for (Gtk::Widget* w : all) {
      if (!shown(*w)) continue;
      int minW = 0, natW = 0, minH = 0, natH = 0;
      // Preferred sizes count the margins, allocations do not.
      const int marginW = w->get_margin_start() + w->get_margin_end();
      // A widget allocated 100 high with margins of 8 above and below is compared as 116.
      const int marginH = w->get_margin_top() + w->get_margin_bottom();
      w->get_preferred_width(minW, natW);
      // The minimum height depends on the width: a wrapped label needs more lines when it is
      // narrow, so it is asked for the width actually given.
      w->get_preferred_height_for_width(w->get_allocated_width() + marginW, minH, natH);
      EXPECT_GE(w->get_allocated_width() + marginW, minW) << phase << ": " << w->get_name();
      EXPECT_GE(w->get_allocated_height() + marginH, minH) << phase << ": " << w->get_name();
    }
    const char* dir = std::getenv("QM_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    // Taken from the root window, so the picture holds both windows as they lie on screen. The
    // caller owns the returned pixbuf, released below.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), mx, my, 420, 580);
    ASSERT_TRUE(shot);
    GError* err = nullptr;
    const std::string file = std::string(dir) + "/update-" + phase + ".png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", &err, nullptr)) << (err ? err->message : "");
    if (err) g_error_free(err);
    g_object_unref(shot);
  }
};

TEST_F(UpdateDialogLookTest, EveryPhaseFitsInsideTheMainWindowUncut) {
  auto service = std::make_shared<SteppedUpdateService>();
  auto state = std::make_shared<UpdateDialogState>(AppUpdate{"2.4.0", "https://h/app.deb"}, service);
  // Built directly on the main window, without showUpdateDialog(), so _state and _task stay empty
  // and reach() cannot be used.
  UpdateDialog d(state, _main.get());
  d.present();
  ASSERT_TRUE(waitUntil([&] { return d.get_mapped(); }, 5000));
  EXPECT_EQ(d.get_transient_for(), _main.get());
  check(d, "idle");

  state->perform(UpdateAction::Kind::install);
  ASSERT_TRUE(waitUntil([&] { return state->phase() == UpdatePhase::downloading; }, 5000));
  service->progress(0.42);
  check(d, "downloading");

  service->finishDownload("/tmp/quenmarrow-update-1.deb");
  check(d, "installing");

  service->finishInstall(InstallResult{0, ""});
  check(d, "done");

  state->perform(UpdateAction::Kind::close);  // "Позже"
  ASSERT_TRUE(runUntilIdle());  // the closing is finished from the loop
  // The closed state is not reused. The service is: its next download is the one this new state
  // starts.
  auto failing = std::make_shared<UpdateDialogState>(AppUpdate{"2.4.0", "https://h/app.deb"}, service);
  UpdateDialog e(failing, _main.get());
  e.present();
  ASSERT_TRUE(waitUntil([&] { return e.get_mapped(); }, 5000));
  failing->perform(UpdateAction::Kind::install);
  ASSERT_TRUE(waitUntil([&] { return failing->phase() == UpdatePhase::downloading; }, 5000));
  service->finishDownload("/tmp/quenmarrow-update-2.deb");
  ASSERT_TRUE(waitUntil([&] { return failing->phase() == UpdatePhase::installing; }, 5000));
  service->finishInstall(InstallResult{126, ""});
  check(e, "error");
}

}  // namespace
}  // namespace qm::app
