#include "app/screens/bypass_apps_section.h"

#include "app/services/bypass_launcher.h"
#include "platform/ui/accessibility.h"
#include "platform/ui/icons.h"
#include "platform/ui/widgets.h"

namespace qm::app {
namespace {

constexpr int kIconSize = 24;

// The section's look, beside the theme's: a card per application, the launch as the row's
// action and the remove a quiet round icon. Given to the whole screen like the theme, so that a
// rule reaches the labels and images inside a button too (a provider on one widget styles that
// widget alone); every rule names a class of ours, so nothing else is touched.
void installLook() {
  static const bool installed = [] {
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        ".qm-bypass-row { background-color: #1A2029; border-radius: 10px; padding: 6px 6px 6px 12px; }"
        ".qm-bypass-row button.qm-text-button { padding: 4px 10px; min-height: 0; }"
        "button.qm-bypass-remove { background: none; border: none; box-shadow: none; padding: 0;"
        "  min-width: 30px; min-height: 30px; border-radius: 15px; color: #8899AA; }"
        "button.qm-bypass-remove image { color: #8899AA; }"
        "button.qm-bypass-remove:hover { background-color: rgba(255,85,85,0.12); }"
        "button.qm-bypass-remove:hover image { color: #FF5555; }"
        "button.qm-bypass-remove:focus { -gtk-outline-radius: 17px; outline-offset: 0; }"
        // Its icon starts where the section's title and the rows' edge start.
        "button.qm-bypass-add { margin-top: 2px; padding: 4px 0; }"
        "button.qm-bypass-add image { color: #3B82F6; margin-right: 2px; }"
        // Where nothing can be launched or added, those controls say so in grey, not in blue.
        ".qm-bypass-row button.qm-text-button:disabled label, button.qm-bypass-add:disabled label,"
        "button.qm-bypass-add:disabled image { color: #4A5566; }"
        ".qm-bypass-picker list { background-color: #0F1318; border-radius: 10px; padding: 4px; }"
        ".qm-bypass-picker list row { padding: 8px 10px; border-radius: 8px; }"
        ".qm-bypass-picker list row:hover { background-color: rgba(59,130,246,0.10); }"
        ".qm-bypass-picker list row:selected { background-color: rgba(59,130,246,0.22); }"
        ".qm-bypass-picker list row:selected label { color: #E8ECF2; }"
        ".qm-bypass-picker scrolledwindow { border: none; }"
        ".qm-bypass-picker entry { background-color: #0F1318; background-image: none; color: #E8ECF2; box-shadow: none;"
        "  border: 1px solid #2A3341; border-radius: 10px; min-height: 34px; padding: 0 10px; }"
        ".qm-bypass-picker entry:focus { border-color: #3B82F6; }"
        ".qm-bypass-picker entry image { color: #8899AA; }"
        ".qm-bypass-picker .qm-bypass-nothing { margin: 24px 0; }");
    if (auto screen = Gdk::Screen::get_default())
      Gtk::StyleContext::add_provider_for_screen(screen, css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return true;
  }();
  (void)installed;
}

void styled(Gtk::Widget& w, std::initializer_list<const char*> classes) {
  for (const char* c : classes) w.get_style_context()->add_class(c);
}

}  // namespace

BypassAppsSection::BypassAppsSection(BypassAppsDependencies deps)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), _state(std::make_shared<BypassAppsSectionState>(std::move(deps))) {
  set_name("bypass-apps");
  installLook();
  _title.set_xalign(0);
  _title.get_style_context()->add_class("qm-section-title");
  for (Gtk::Label* l : {&_subtitle, &_note, &_unavailable}) {
    l->set_xalign(0);
    l->set_line_wrap(true);
    l->set_max_width_chars(1);  // wrap to the column's width, never widen it
    l->get_style_context()->add_class("qm-small");
  }
  _subtitle.get_style_context()->add_class("qm-grey");
  _note.set_text(bypass_texts::kCloseFirst);
  _note.set_name("bypass-note");
  _note.get_style_context()->add_class("qm-grey");
  _unavailable.set_name("bypass-unavailable");
  _unavailable.get_style_context()->add_class("qm-red");
  _rows.set_name("bypass-rows");
  _add.set_name("bypass-add");
  _add.set_halign(Gtk::ALIGN_START);
  styled(_add, {"qm-text-button", "qm-bypass-add"});
  icons::ensureAvailable();
  _add.set_image_from_icon_name(icons::kAdd, Gtk::ICON_SIZE_BUTTON);
  _add.set_always_show_image(true);
  a11y::setDescription(_add, kBypassTitle);

  pack_start(_title, false, false);
  pack_start(_subtitle, false, false);
  pack_start(_unavailable, false, false);
  pack_start(_rows, false, false);
  pack_start(_note, false, false);
  pack_start(_add, false, false);
  show_all();

  _add.signal_clicked().connect([this] { _state->openPicker(); });
  _state->onChanged = [this] { refresh(); };
  refresh();
}

BypassAppsSection::~BypassAppsSection() { dispose(); }

void BypassAppsSection::dispose() {
  _state->dispose();
  if (_picker && _picker->get_visible()) _picker->response(Gtk::RESPONSE_CANCEL);
}

Gtk::Widget* BypassAppsSection::iconFor(const std::string& icon) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_pixel_size(kIconSize);
  image->set_size_request(kIconSize, kIconSize);
  GIcon* gicon = icon.empty() ? nullptr : g_icon_new_for_string(icon.c_str(), nullptr);
  // An entry without an icon, or one the theme does not have: the generic application icon.
  GtkIconInfo* found = gicon ? gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), gicon, kIconSize,
                                                              GTK_ICON_LOOKUP_FORCE_SIZE)
                             : nullptr;
  if (found) {
    gtk_image_set_from_gicon(image->gobj(), gicon, GTK_ICON_SIZE_LARGE_TOOLBAR);
    g_object_unref(found);
  } else {
    image->set_from_icon_name("application-x-executable", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  }
  if (gicon) g_object_unref(gicon);
  image->set_pixel_size(kIconSize);
  return image;
}

void BypassAppsSection::rebuildRows() {
  for (Gtk::Widget* child : _rows.get_children()) _rows.remove(*child), delete child;
  for (const BypassAppRow& row : _state->rows()) {
    auto* line = new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10);
    styled(*line, {"qm-bypass-row"});
    line->set_name("bypass-row");
    line->pack_start(*iconFor(row.installed ? row.icon : std::string()), false, false);
    auto* name = Gtk::make_managed<Gtk::Label>(row.name);
    name->set_xalign(0);
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    name->set_hexpand(true);
    if (!row.installed) {
      name->set_text(row.name + " — " + kBypassNotInstalled);
      name->get_style_context()->add_class("qm-grey");
    }
    line->pack_start(*name, true, true);
    auto* launch = Gtk::make_managed<Gtk::Button>(kBypassLaunch);
    launch->set_name("bypass-launch");
    styled(*launch, {"qm-text-button"});
    launch->set_sensitive(_state->usable() && row.installed);
    a11y::setName(*launch, std::string(kBypassLaunch) + " " + row.name + " без VPN");
    auto* remove = Gtk::make_managed<Gtk::Button>();
    remove->set_name("bypass-remove");
    styled(*remove, {"qm-bypass-remove"});
    // The icon alone: the hover text and the spoken name say the whole of it, one text for both.
    makeIconButton(*remove, icons::kRemove, std::string(kBypassRemove) + " " + row.name + " из списка");
    launch->set_valign(Gtk::ALIGN_CENTER);
    remove->set_valign(Gtk::ALIGN_CENTER);
    line->pack_start(*launch, false, false);
    line->pack_start(*remove, false, false);
    const std::string id = row.id;
    launch->signal_clicked().connect([this, id] { _state->launch(id); });
    remove->signal_clicked().connect([this, id] {
      // The focus would vanish with the row: it goes to the add button, the next control.
      _add.grab_focus();
      _state->remove(id);
    });
    _rows.pack_start(*line, false, false);
    line->show_all();
  }
  _rows.set_visible(!_state->rows().empty());
}

void BypassAppsSection::refresh() {
  const auto& s = *_state;
  _unavailable.set_text(s.unavailable().value_or(""));
  _unavailable.set_visible(s.unavailable().has_value());
  _add.set_sensitive(s.usable());
  // The advice is for a launch, which an unavailable section offers none of.
  _note.set_visible(s.usable());
  if (s.rows() != _shownRows || s.usable() != _shownUsable) {
    _shownRows = s.rows();
    _shownUsable = s.usable();
    rebuildRows();
  }
  if (s.pickerOpen() && (!_picker || !_picker->get_visible())) showPicker();
  if (_picker && _picker->get_visible()) {
    if (!s.pickerOpen()) {
      _picker->response(Gtk::RESPONSE_CANCEL);
    } else if (s.candidates() != _shownCandidates) {
      rebuildCandidates();
    }
  }
}

void BypassAppsSection::rebuildCandidates() {
  _shownCandidates = _state->candidates();
  for (Gtk::Widget* child : _list->get_children()) _list->remove(*child), delete child;
  for (const DesktopApp& app : _shownCandidates) {
    auto* row = new Gtk::ListBoxRow();
    row->set_name("bypass-candidate");
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    line->pack_start(*iconFor(app.icon), false, false);
    auto* name = Gtk::make_managed<Gtk::Label>(app.name);
    name->set_xalign(0);
    name->set_ellipsize(Pango::ELLIPSIZE_END);
    line->pack_start(*name, true, true);
    row->add(*line);
    a11y::setName(*row, app.name);
    _list->append(*row);
    row->show_all();
  }
  _nothing->set_visible(_shownCandidates.empty());
  // Nothing to pick: no empty list for Tab to land in.
  if (auto* scroller = _list->get_parent() ? _list->get_parent()->get_parent() : nullptr)
    scroller->set_visible(!_shownCandidates.empty());
}

void BypassAppsSection::showPicker() {
  auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
  _picker = std::make_shared<Gtk::Dialog>(kBypassAdd, true);
  Gtk::Dialog& dialog = *_picker;
  dialog.set_name("bypass-picker");
  if (toplevel && toplevel->get_is_toplevel()) dialog.set_transient_for(*toplevel);
  dialog.set_default_size(360, 440);
  styled(dialog, {"qm-dialog", "qm-bypass-picker"});
  auto* area = dialog.get_content_area();
  area->set_spacing(8);
  area->set_border_width(12);
  _search = Gtk::make_managed<Gtk::SearchEntry>();
  _search->set_name("bypass-search");
  _search->set_placeholder_text(kBypassSearch);
  a11y::setName(*_search, kBypassSearch);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->set_vexpand(true);
  _list = Gtk::make_managed<Gtk::ListBox>();
  _list->set_name("bypass-candidates");
  _list->set_selection_mode(Gtk::SELECTION_BROWSE);
  _list->set_activate_on_single_click(true);
  _list->set_can_focus(false);  // its rows take the focus, one by one
  a11y::setName(*_list, "Установленные приложения");
  scroller->add(*_list);
  _nothing = Gtk::make_managed<Gtk::Label>(kBypassNothingFound);
  styled(*_nothing, {"qm-grey", "qm-bypass-nothing"});
  area->pack_start(*_search, false, false);
  area->pack_start(*scroller, true, true);
  area->pack_start(*_nothing, false, false);
  dialog.add_button("Отмена", Gtk::RESPONSE_CANCEL)->get_style_context()->add_class("qm-text-button");
  area->show_all();

  // The dialog's handlers reach the state only, never this view: the dialog may outlive it.
  std::weak_ptr<BypassAppsSectionState> weak = _state;
  Gtk::SearchEntry* search = _search;
  _search->signal_search_changed().connect([weak, search] {
    if (auto state = weak.lock(); state && state->mounted()) state->setQuery(search->get_text());
  });
  // Enter in the search takes the first match.
  _search->signal_activate().connect([weak] {
    if (auto state = weak.lock(); state && state->mounted() && !state->candidates().empty())
      state->add(state->candidates().front().id);
  });
  _list->signal_row_activated().connect([weak](Gtk::ListBoxRow* row) {
    auto state = weak.lock();
    if (!state || !state->mounted()) return;
    const int i = row->get_index();
    if (i >= 0 && static_cast<std::size_t>(i) < state->candidates().size())
      state->add(state->candidates()[static_cast<std::size_t>(i)].id);
  });
  _shownCandidates.clear();
  rebuildCandidates();
  Gtk::Button* add = &_add;
  // In the section's scope: the picker's end is nothing to a section that is gone.
  _state->spawn([](std::shared_ptr<Gtk::Dialog> dialog, std::weak_ptr<BypassAppsSectionState> weak,
           Gtk::Button* add) -> Task<void> {
    co_await runDialog(*dialog, true);
    // Back on the button that opened it, unless the section is gone.
    if (auto state = weak.lock(); state && state->mounted()) {
      if (state->pickerOpen()) state->closePicker();
      add->grab_focus();
    }
  }(_picker, weak, add));
  _search->grab_focus();
}

}  // namespace qm::app
