// The work the machine asks of the tunnel's driver while no wish of the user's waits, each a
// privileged call of its own. The order of the enumeration is the order they are done in: a
// lost tunnel coming back matters most, a move of the bypass routes least (the next one
// catches up with any change that came meanwhile).
#pragma once

#include <bitset>
#include <optional>

namespace qm {

enum class Chore {
  reconnect,  // a tunnel lost with the kill switch on comes back
  block,      // root's block follows the kill switch
  cleanup,    // what a tunnel that went without a down left is put back
  resolver,   // the tunnel's name servers go back into a rewritten resolver file
  reroute,    // the bypass routes follow the default route outside the tunnel
  count_
};

class Chores {
 public:
  void add(Chore chore) { _wanted.set(index(chore)); }
  void drop(Chore chore) { _wanted.reset(index(chore)); }
  bool wanted(Chore chore) const { return _wanted.test(index(chore)); }
  bool empty() const { return _wanted.none(); }
  void clear() { _wanted.reset(); }
  // The first in order, taken off the set.
  std::optional<Chore> takeFirst() {
    for (std::size_t i = 0; i < _wanted.size(); ++i)
      if (_wanted.test(i)) {
        _wanted.reset(i);
        return static_cast<Chore>(i);
      }
    return std::nullopt;
  }

 private:
  static std::size_t index(Chore chore) { return static_cast<std::size_t>(chore); }
  std::bitset<static_cast<std::size_t>(Chore::count_)> _wanted;
};

}  // namespace qm
