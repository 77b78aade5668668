// Two links to the service's web portal: registration and the personal account pages.
#pragma once

#include <gtkmm.h>

#include <string>

#include "platform/async/async_scope.h"

namespace qm::app {

class AuthWebLinks : public Gtk::Box {
 public:
  AuthWebLinks();
  // The web portal address: the build setting, or QUENMARROW_PORTAL_URL during development.
  static std::string portalUrl();

 private:
  void _open(const std::string& url);
  Gtk::Box _registerLine{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label _noAccount{"Нет аккаунта? "};
  Gtk::Button _register;
  Gtk::Button _account;
  // The browser openings asked for; they end with the links.
  AsyncScope _work;
};

}  // namespace qm::app
