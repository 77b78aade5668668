/*
 * Builds the argument lists for the privileged calls and the polkit policy they run under, and
 * boils the output of a failed call down to one line. Nothing here starts a process: the builders
 * return the words in order for a caller to run, one argument per element, so a path with spaces
 * needs no quoting. The helper path given to the builders has to be the one the policy names, or
 * pkexec does not apply that action to the call.
 */
#include "app/services/tunnel_commands.h"

#include <glib.h>

#include <cstdio>

#include "base/text.h"
#include "platform/build_settings.h"
#include "platform/glib_handles.h"

namespace qm::tunnel_commands {
namespace {

// GLib allocates the escaped text; the handle frees it on return, after it was copied into the
// result.
std::string xmlEscaped(const std::string& text) {
  GCharPtr escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped.get();
}

}  // namespace

Command up(const std::string& helper, const std::string& configPath, bool block) {
  // Without a block the last word is left out altogether, not passed as an empty argument.
  if (block) return {"pkexec", helper, "up", configPath, "block"};
  return {"pkexec", helper, "up", configPath};
}

Command down(const std::string& helper, const std::string& target) { return {"pkexec", helper, "down", target}; }

Command reroute(const std::string& helper, const net::DefaultRoute& via) {
  return {"pkexec", helper, "reroute", net::toString(via.gateway), via.device};
}

Command dns(const std::string& helper) { return {"pkexec", helper, "dns"}; }
Command block(const std::string& helper) { return {"pkexec", helper, "block"}; }
Command unblock(const std::string& helper) { return {"pkexec", helper, "unblock"}; }
Command bootBlock(const std::string& helper) { return {"pkexec", helper, "bootblock"}; }

std::string actionId() { return std::string(build::kVendorPrefix) + ".vpn.awgquick"; }

std::string policyFileName() { return std::string(build::kVendorPrefix) + ".vpn.policy"; }

std::string policyDocument(const std::string& actionId, const std::string& helper) {
  std::string doc;
  doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc += "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1//EN\"\n";
  doc += " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n";
  doc += "<policyconfig>\n";
  doc += "  <action id=\"" + xmlEscaped(actionId) + "\">\n";
  doc += "    <description>Управление VPN-туннелем Quenmarrow</description>\n";
  doc += "    <message>Приложению Quenmarrow VPN нужны права для управления сетевым туннелем</message>\n";
  doc += "    <icon_name>network-vpn</icon_name>\n";
  doc += "    <defaults>\n";
  // A "no" is a refusal, not a password prompt: by default only the active local session gets
  // through.
  doc += "      <allow_any>no</allow_any>\n";
  doc += "      <allow_inactive>no</allow_inactive>\n";
  doc += "      <allow_active>yes</allow_active>\n";
  doc += "    </defaults>\n";
  doc += "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + xmlEscaped(helper) + "</annotate>\n";
  doc += "    <annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>\n";
  doc += "  </action>\n";
  doc += "</policyconfig>\n";
  return doc;
}

// "/run/x/wg0.conf" gives "wg0", and a bare "wg0" comes back as it is. Only one ending is cut:
// "a.conf.conf" gives "a.conf".
std::string interfaceNameFromPath(const std::string& path) {
  auto sep = path.find_last_of("/\\");
  std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  if (name.ends_with(".conf")) name.resize(name.size() - 5);
  return name;
}

}  // namespace qm::tunnel_commands

namespace qm {

std::string failureLine(const ProcessResult& result) {
  constexpr std::string_view kOwn = "tunnel_helper: ";
  std::string own, first;
  text::LineReader lines(result.stderrText);
  for (std::string_view line; lines.next(line);) {
    line = text::trimmed(line);
    if (line.empty()) continue;
    if (first.empty()) first = std::string(line);
    // Each later helper line overwrites the one before, while `first` is set once: "warning",
    // "tunnel_helper: a", "tunnel_helper: b" end with own "b" and first "warning", and "b" is
    // returned.
    if (line.starts_with(kOwn)) own = std::string(line.substr(kOwn.size()));
  }
  std::string chosen = !own.empty() ? own : first;
  // Reached when stderr held nothing but blanks: exit code 127 gives "exit 127".
  if (chosen.empty()) return "exit " + std::to_string(result.exitCode);
  // The tool's whole transcript is for whoever reads the journal, not for the screen.
  if (text::trimmed(result.stderrText) != chosen && text::trimmed(result.stderrText) != kOwn.data() + chosen)
    std::fprintf(stderr, "quenmarrow_vpn: the tunnel helper said:\n%s%s", result.stderrText.c_str(),
                 result.stderrText.ends_with('\n') ? "" : "\n");
  return chosen;
}

}  // namespace qm
