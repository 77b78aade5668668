// The rules behind UpdateService that need neither the network nor GLib: how versions compare
// and what the control server's version answer offers this machine. Pure functions, so they can
// be tested and fuzzed on their own.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace qm::update_rules {

// True when `remote` is newer than `local`, comparing the first three numeric positions; a
// build suffix after "+" is left out and pieces that are not whole numbers count as 0.
bool isNewer(const std::string& remote, const std::string& local);

// The offered version: the answer's "linux"."version" in its text form (a text as it is,
// anything else as JSON), or nothing when the answer has none or it is null.
std::optional<std::string> offeredVersion(const nlohmann::ordered_json& answer);

// The package address for a machine whose package manager is `manager` ("dpkg", "rpm" or
// nothing), or "". A dpkg machine takes "deb", an rpm machine "rpm", when present and not
// null; otherwise "url" in its text form. Throws std::runtime_error when the member chosen for
// the package manager is not a text.
std::string packageUrl(const nlohmann::ordered_json& answer, const std::optional<std::string>& manager);

// The extension a download of `url` is stored with: "tar.gz", or the last piece's part after
// its last "." in lower case (a query or fragment stays in it).
std::string packageExtension(const std::string& url);

}  // namespace qm::update_rules
