// The route scripts run as root by the tunnel's PostUp and PreDown hooks. They are accepted
// only in the exact layout the client writes: a bash line, an optional here-document of
// "route add|del <IPv4[/len]> via <IPv4> dev <name>" lines fed to one `ip -batch`, and
// "exit 0". The quoted here-document marker keeps the shell from reading anything inside it.
#pragma once

#include <stdexcept>
#include <string_view>

namespace qm::helpers {

class ScriptRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `verb` is "add" for the PostUp script and "del" for the PreDown script. Throws ScriptRefused
// with the line number and a fixed reason, never the line itself.
void checkRouteScript(std::string_view text, std::string_view verb);

}  // namespace qm::helpers
