// What the client asks of root, as command lines, and how it reads root's answer. The tunnel
// helper runs through pkexec under the client's polkit action (the policy document below);
// every verb is one line here, so what the client may ask is read in one place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "platform/process/process.h"

namespace qm::tunnel_commands {

using Command = std::vector<std::string>;

// `block`: the kill switch's block goes in with the tunnel.
Command up(const std::string& helper, const std::string& configPath, bool block);
// `target`: the tunnel's configuration path when one is known, else its interface name.
Command down(const std::string& helper, const std::string& target);
// The bypass routes move to the default route `via`.
Command reroute(const std::string& helper, const net::DefaultRoute& via);
// The tunnel's name servers go back into the machine's resolver.
Command dns(const std::string& helper);
Command block(const std::string& helper);
Command unblock(const std::string& helper);
// The switch is on while no tunnel is wished: the boot unit's tunnel keeps a block for the next
// boot (root decides from its own files whether there is such a tunnel).
Command bootBlock(const std::string& helper);

// The polkit action that lets the active local user run `helper` without a password.
std::string policyDocument(const std::string& actionId, const std::string& helper);
std::string actionId();
std::string policyFileName();

// The tunnel's interface: the configuration file's name without ".conf".
std::string interfaceNameFromPath(const std::string& path);

}  // namespace qm::tunnel_commands

namespace qm {

// What a failed privileged call says, in one line: the helper's own last line ("tunnel_helper:
// <reason>", without its prefix), else the first line of whatever spoke instead (pkexec's
// refusal), else "exit N".
std::string failureLine(const ProcessResult& result);

}  // namespace qm
