/*
 * Hosts the application inside a plain GTK box: the box carries a gtkmm overlay, which the
 * application reaches through the current view host. Realizing the view makes its host current and
 * queues a one-time idle step that calls the registered entry with the project's arguments. The
 * frame clock's after-paint handler then waits for a frame with content in place, emits
 * "first-frame", reports on the descriptor and releases the deferred callbacks. The entry must be
 * registered before that idle step runs, and the current host stays set until its view is
 * disposed.
 */
#include "platform/view/qm_view.h"

#include <unistd.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/system_paths.h"
#include "platform/view/view_host.h"

namespace qm {
namespace {
AppEntry gEntry = nullptr;
// Borrowed from the view that started last; the view owns the host and clears this in its dispose.
ViewHost* gCurrent = nullptr;
}  // namespace

void setAppEntry(AppEntry entry) { gEntry = entry; }
ViewHost* ViewHost::current() { return gCurrent; }

}  // namespace qm

struct _QmProject {
  GObject parent_instance;
  char** arguments;
  char* assets_path;
};

G_DEFINE_TYPE(QmProject, qm_project, G_TYPE_OBJECT)

static void qm_project_finalize(GObject* object) {
  QmProject* self = QM_PROJECT(object);
  g_strfreev(self->arguments);
  g_free(self->assets_path);
  G_OBJECT_CLASS(qm_project_parent_class)->finalize(object);
}

static void qm_project_class_init(QmProjectClass* klass) { G_OBJECT_CLASS(klass)->finalize = qm_project_finalize; }

static void qm_project_init(QmProject* self) {
  // A vector holding just its terminating NULL, so the arguments can be walked and freed without a
  // null check.
  self->arguments = g_new0(char*, 1);
  std::string assets = qm::executableDir() + "/data/assets";
  self->assets_path = g_strdup(assets.c_str());
}

QmProject* qm_project_new(void) { return QM_PROJECT(g_object_new(qm_project_get_type(), nullptr)); }

// Null means no arguments and gives the empty vector. A pointer got earlier from the getter dies
// here, since the old vector is freed.
void qm_project_set_entry_arguments(QmProject* project, char** arguments) {
  g_strfreev(project->arguments);
  project->arguments = arguments ? g_strdupv(arguments) : g_new0(char*, 1);
}

char** qm_project_get_entry_arguments(QmProject* project) { return project->arguments; }
const char* qm_project_get_assets_path(QmProject* project) { return project->assets_path; }

// ---------------------------------------------------------------------------------------------

namespace {

class ViewHostImpl;

}  // namespace

struct _QmView {
  GtkBox parent_instance;
  QmProject* project;
  ViewHostImpl* host;
  GdkRGBA background;
  // Never reset: a view that is unrealized and realized again does not run the entry twice.
  gboolean started;
  gboolean first_frame_sent;
  // 0 while no handler is connected; realize, unrealize and the handler itself rely on that.
  gulong after_paint_id;
};

G_DEFINE_TYPE(QmView, qm_view, GTK_TYPE_BOX)

enum { SIGNAL_FIRST_FRAME, LAST_SIGNAL };
static guint view_signals[LAST_SIGNAL];

namespace {

// Holds two one-way latches, content in place and first frame shown, each with the callbacks
// waiting for it.
class ViewHostImpl : public qm::ViewHost {
 public:
  explicit ViewHostImpl(QmView* view) : _view(view) {
    _overlay = Gtk::make_managed<Gtk::Overlay>();
    _overlay->set_hexpand(true);
    _overlay->set_vexpand(true);
    gtk_box_pack_start(GTK_BOX(view), GTK_WIDGET(_overlay->gobj()), TRUE, TRUE, 0);
    _overlay->show();
  }
  Gtk::Overlay& overlay() override { return *_overlay; }
  void setContent(Gtk::Widget& content) override {
    // An overlay takes one main child, so the old one goes first. The call is qualified because
    // Gtk::Bin's own remove(), which takes no argument, hides the one that takes a widget.
    if (auto* old = _overlay->get_child()) _overlay->Gtk::Container::remove(*old);
    _overlay->add(content);
    content.show();
    if (!_hasContent) {
      _hasContent = true;
      // The flag is already set and the list moved out, so a callback that calls
      // whenContentReady() runs its own at once instead of growing the list being walked.
      // Replacing the content later releases nothing again.
      auto waiting = std::move(_waiting);
      for (auto& cb : waiting) cb();
    }
  }
  bool hasContent() const override { return _hasContent; }
  void whenContentReady(std::function<void()> callback) override {
    if (_hasContent)
      callback();
    else
      _waiting.push_back(std::move(callback));
  }
  // Unlike whenContentReady(), never runs the callback inside the call, even when the frame is
  // already shown.
  void whenFirstFrameShown(std::function<void()> callback) override {
    if (_firstFrameShown)
      Glib::signal_idle().connect_once(std::move(callback));
    else
      _waitingForFrame.push_back(std::move(callback));
  }
  // From the frame clock's after-paint: the callbacks run once the loop is idle again, never
  // inside the painting.
  void firstFrameShown() {
    _firstFrameShown = true;
    for (auto& cb : std::exchange(_waitingForFrame, {})) Glib::signal_idle().connect_once(std::move(cb));
  }
  Gtk::Window* window() override {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(_view));
    // For a view not yet placed in a window, GTK returns the topmost ancestor, which need not be a
    // window.
    if (!GTK_IS_WINDOW(top)) return nullptr;
    return Glib::wrap(GTK_WINDOW(top));
  }
  std::string assetsPath() const override { return qm_project_get_assets_path(_view->project); }

 private:
  // No reference is taken: the view owns this host and deletes it in dispose, and a reference back
  // would keep both alive.
  QmView* _view;
  Gtk::Overlay* _overlay = nullptr;
  bool _hasContent = false;
  std::vector<std::function<void()>> _waiting;
  bool _firstFrameShown = false;
  std::vector<std::function<void()>> _waitingForFrame;
};

// Tests and the benchmark learn the moment of the first frame through a descriptor they pass
// in QUENMARROW_READY_FD; nothing is written when it is not set.
void reportReady(QmView* view) {
  const char* fdText = g_getenv("QUENMARROW_READY_FD");
  if (!fdText) return;
  int fd = atoi(fdText);
  // Leaves the standard streams alone and also drops text that is no number, which atoi turns into
  // 0: "7" is used, "2" and "abc" are not.
  if (fd <= 2) return;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // Stays 0 when the window is not an X11 one; the line then reads "first-frame 0".
  unsigned long xid = 0;
#ifdef GDK_WINDOWING_X11
  GdkWindow* w = gtk_widget_get_window(top);
  if (w && GDK_IS_X11_WINDOW(w)) xid = gdk_x11_window_get_xid(w);
#endif
  std::string line = "first-frame " + std::to_string(xid) + "\n";
  (void)!write(fd, line.data(), line.size());
}

void on_after_paint(GdkFrameClock* clock, QmView* view) {
  // Frames painted before the application has set its content don't count; the handler stays
  // connected and looks again after the next one.
  if (view->first_frame_sent || !view->host || !view->host->hasContent()) return;
  if (!gtk_widget_get_mapped(GTK_WIDGET(view))) return;
  // Marked and disconnected before anything is emitted, so the signal goes out once even if a
  // handler causes another paint.
  view->first_frame_sent = TRUE;
  g_signal_handler_disconnect(clock, view->after_paint_id);
  view->after_paint_id = 0;
  // Waits until the display server has handled the requests sent so far, so listeners hear of the
  // frame after it has got there.
  gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(view)));
  g_signal_emit(view, view_signals[SIGNAL_FIRST_FRAME], 0);
  reportReady(view);
  view->host->firstFrameShown();
}

// Owns the reference taken when the idle step was queued, which keeps the view object alive until
// the entry returns.
gboolean start_application(gpointer data) {
  QmView* view = QM_VIEW(data);
  std::vector<std::string> args;
  for (char** a = qm_project_get_entry_arguments(view->project); a && *a; ++a) args.emplace_back(*a);
  // Without an entry the window would stay empty with no word why: say so and end.
  if (!qm::gEntry) g_error("the host started the view without an application entry (qm::setAppEntry)");
  qm::gEntry(std::move(args));
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}

}  // namespace

namespace qm {
// Set by the view when it starts the application.
void setCurrentViewHost(ViewHost* host) { gCurrent = host; }
}  // namespace qm

static void qm_view_realize(GtkWidget* widget) {
  // The parent goes first: the frame clock comes with the window that realizing provides.
  GTK_WIDGET_CLASS(qm_view_parent_class)->realize(widget);
  QmView* self = QM_VIEW(widget);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  // A view unrealized before its first frame has the id back at 0 and connects again here; once
  // the frame was sent it never does.
  if (clock && !self->first_frame_sent && !self->after_paint_id)
    self->after_paint_id = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), self);
  if (!self->started) {
    self->started = TRUE;
    qm::setCurrentViewHost(self->host);
    // Plugins are registered after realize, in the same turn: start once they are in place.
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, start_application, g_object_ref(self), nullptr);
  }
}

static void qm_view_unrealize(GtkWidget* widget) {
  QmView* self = QM_VIEW(widget);
  // Must precede the parent's unrealize, while the frame clock can still be reached through the
  // widget.
  if (self->after_paint_id) {
    g_signal_handler_disconnect(gtk_widget_get_frame_clock(widget), self->after_paint_id);
    self->after_paint_id = 0;
  }
  GTK_WIDGET_CLASS(qm_view_parent_class)->unrealize(widget);
}

// Paints the background first; the parent then draws the children over it.
static gboolean qm_view_draw(GtkWidget* widget, cairo_t* cr) {
  QmView* self = QM_VIEW(widget);
  gdk_cairo_set_source_rgba(cr, &self->background);
  cairo_paint(cr);
  return GTK_WIDGET_CLASS(qm_view_parent_class)->draw(widget, cr);
}

static void qm_view_dispose(GObject* object) {
  QmView* self = QM_VIEW(object);
  // Another view may have become current since, and its host must stay.
  if (self->host && qm::ViewHost::current() == self->host) qm::setCurrentViewHost(nullptr);
  delete self->host;
  // Dispose can run more than once, so each pointer is cleared as it is released.
  self->host = nullptr;
  g_clear_object(&self->project);
  G_OBJECT_CLASS(qm_view_parent_class)->dispose(object);
}

static void qm_view_class_init(QmViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = qm_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = qm_view_realize;
  GTK_WIDGET_CLASS(klass)->unrealize = qm_view_unrealize;
  GTK_WIDGET_CLASS(klass)->draw = qm_view_draw;
  view_signals[SIGNAL_FIRST_FRAME] =
      g_signal_new("first-frame", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 0);
}

// Runs inside g_object_new(), before qm_view_new() sets the project and the host, so neither can
// be used here. The background is black until the host sets another.
static void qm_view_init(QmView* self) {
  gdk_rgba_parse(&self->background, "#000000");
  gtk_widget_set_app_paintable(GTK_WIDGET(self), TRUE);
}

QmView* qm_view_new(QmProject* project) {
  // The application's widgets are gtkmm objects; the host itself is plain GTK.
  Gtk::Main::init_gtkmm_internals();
  QmView* view = QM_VIEW(g_object_new(qm_view_get_type(), "orientation", GTK_ORIENTATION_VERTICAL, nullptr));
  // The view keeps its own reference, released in dispose; the caller still has to release theirs.
  view->project = QM_PROJECT(g_object_ref(project));
  view->host = new ViewHostImpl(view);
  return view;
}

void qm_view_set_background_color(QmView* view, const GdkRGBA* color) {
  view->background = *color;
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

// ---------------------------------------------------------------------------------------------

struct _QmPluginRegistrar {
  GObject parent_instance;
  QmView* view;  // weak: a registrar is used during registration only
  char* name;
};

G_DEFINE_TYPE(QmPluginRegistrar, qm_plugin_registrar, G_TYPE_OBJECT)

static void qm_plugin_registrar_finalize(GObject* object) {
  g_free(QM_PLUGIN_REGISTRAR(object)->name);
  G_OBJECT_CLASS(qm_plugin_registrar_parent_class)->finalize(object);
}
static void qm_plugin_registrar_class_init(QmPluginRegistrarClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qm_plugin_registrar_finalize;
}
static void qm_plugin_registrar_init(QmPluginRegistrar*) {}

// Makes a new registrar on each call, with no lookup by name: asking twice for the same name gives
// two objects, and the caller owns each.
QmPluginRegistrar* qm_view_get_registrar_for_plugin(QmView* view, const gchar* name) {
  auto* r = QM_PLUGIN_REGISTRAR(g_object_new(qm_plugin_registrar_get_type(), nullptr));
  r->view = view;
  r->name = g_strdup(name);
  return r;
}

QmView* qm_plugin_registrar_get_view(QmPluginRegistrar* registrar) { return registrar->view; }
const gchar* qm_plugin_registrar_get_name(QmPluginRegistrar* registrar) { return registrar->name; }
