// Reading the tray item and its menu over D-Bus the way a tray host does.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/session_bus.h"

namespace qm::test {

struct MenuEntry {
  int id = 0;
  std::string type;  // "separator" or "" (a normal item)
  std::string label;
  bool enabled = true;
};

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;
  // The four bytes A, R, G, B of pixel (x, y).
  std::vector<unsigned char> at(int x, int y) const;
};

// R, G, B, A of an asset PNG ("assets/icon.png") at (x, y). The icons are flat-coloured, so a
// point well inside an area has the same colour at every size.
std::vector<unsigned char> assetRgba(const std::string& asset, int x, int y);
// Expects the A, R, G, B bytes of a pixmap pixel to be that colour.
void expectArgbOf(const std::vector<unsigned char>& argb, const std::vector<unsigned char>& rgba, const char* what);

class SniHost {
 public:
  SniHost(BusClient& client, std::string itemBusName);
  ~SniHost();
  SniHost(const SniHost&) = delete;
  SniHost& operator=(const SniHost&) = delete;

  Task<Variant> itemProperty(std::string name);
  Task<std::string> toolTipTitle();
  Task<std::vector<Pixmap>> iconPixmaps();
  // The top level of the menu, from GetLayout.
  Task<std::vector<MenuEntry>> menu();
  // A click on a menu item, as a host sends it.
  Task<void> click(int id);

  // Signals seen from the item (NewIcon, NewToolTip, ...) and its menu (LayoutUpdated,
  // ItemsPropertiesUpdated), by member name.
  int signalCount(const std::string& member) const;

 private:
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer self);
  BusClient& _client;
  std::string _busName;
  std::map<std::string, int> _signals;
  guint _itemSub = 0;
  guint _menuSub = 0;
};

}  // namespace qm::test
