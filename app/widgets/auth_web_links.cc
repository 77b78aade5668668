/*
 * Shows two flat buttons, one above the other, that open pages of the web portal in a browser. A
 * click builds its address from portalUrl() at that moment and passes it to _open, which starts
 * the platform's opener as a task in _work, so the click handler returns without waiting for the
 * browser.
 */
#include "app/widgets/auth_web_links.h"

#include <glib.h>

#include "platform/async/async.h"
#include "platform/build_settings.h"
#include "platform/info/url_opener.h"
#include "platform/platform.h"

namespace qm::app {
namespace {

void styleLink(Gtk::Button& b, const std::string& text, const char* name) {
  b.set_label(text);
  b.set_name(name);
  b.set_relief(Gtk::RELIEF_NONE);
  b.get_style_context()->add_class("qm-link");
  b.set_focus_on_click(false);
}

// The opener is the platform's, which lives as long as the process.
Task<void> openIgnoringAnswer(UrlOpener* opener, std::string url) { (void)co_await opener->open(std::move(url)); }

}  // namespace

std::string AuthWebLinks::portalUrl() {
  const char* env = g_getenv("QUENMARROW_PORTAL_URL");
  // A variable set to empty text counts as unset. Trailing slashes are then cut because the click
  // handlers append paths that begin with one: "host//" becomes "host", then "host/portal".
  std::string url = env && *env ? env : build::kPortalUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

AuthWebLinks::AuthWebLinks() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4) {
  _noAccount.get_style_context()->add_class("qm-grey");
  styleLink(_register, "Зарегистрироваться", "register-link");
  styleLink(_account, "Личный кабинет (управление участниками)", "account-link");
  _registerLine.set_halign(Gtk::ALIGN_CENTER);
  _registerLine.pack_start(_noAccount, false, false);
  _registerLine.pack_start(_register, false, false);
  _account.set_halign(Gtk::ALIGN_CENTER);
  pack_start(_registerLine, false, false);
  pack_start(_account, false, false);
  _register.signal_clicked().connect([this] { _open(portalUrl() + "/portal/register"); });
  _account.signal_clicked().connect([this] { _open(portalUrl() + "/portal"); });
  show_all();
}

// The task takes its own copy of `url`, since the caller's temporary string is gone once the click
// handler returns.
void AuthWebLinks::_open(const std::string& url) {
  // The opener's answer is not examined: nothing is shown when no browser can be started.
  if (auto* opener = Platform::get().urlOpener()) _work.spawn(openIgnoringAnswer(opener, url));
}

}  // namespace qm::app
