// Two links to the service's web portal: registration and the personal account pages.
#pragma once

#include <gtkmm.h>

#include <string>

namespace qm::app {

class AuthWebLinks : public Gtk::Box {
 public:
  AuthWebLinks();
  // The web portal address: the build setting, or QUENMARROW_PORTAL_URL during development.
  static std::string portalUrl();

 private:
  static void _open(const std::string& url);
  Gtk::Box _registerLine{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Label _noAccount{"Нет аккаунта? "};
  Gtk::Button _register;
  Gtk::Button _account;
};

}  // namespace qm::app
