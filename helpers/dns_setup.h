// The tunnel's name servers for the machine's resolver, set by the helper itself. The tunnel
// tool would pipe them to `resolvconf` and fail where there is none (an ordinary desktop runs
// NetworkManager, which writes /etc/resolv.conf itself), so root's copy of the configuration
// never has a DNS line; the helper picks, at each up, what this machine has:
//
//   systemd-resolved   /etc/resolv.conf points at it (a link into /run/systemd/resolve/, or
//                      its stub 127.0.0.53 as the only name server) and `resolvectl` is there:
//                      the servers go on the tunnel's link with the routing domain "~.", so
//                      every name is asked there. The link's settings go with the link.
//   resolvconf         one is installed: it gets the lines the tunnel tool would have piped.
//   the file           neither: /etc/resolv.conf is rewritten in place (it may be a link or a
//                      bind mount), its original bytes kept in the state folder and written
//                      back in place on the down, unless someone else wrote the file since.
//
// Nothing is ever restored twice or over a newer file: the state folder records what root
// wrote, a restore writes the original back only over exactly that, and the record goes once
// the file is dealt with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::helpers {

// What the configuration's DNS lines ask for.
struct DnsSettings {
  std::vector<std::string> servers;  // IPv4 and IPv6 addresses in their canonical spelling
  std::vector<std::string> search;   // search domains
  bool empty() const { return servers.empty() && search.empty(); }
  friend bool operator==(const DnsSettings&, const DnsSettings&) = default;
};

// The values of the DNS lines, read as the tunnel tool reads them: entries separated by commas
// or blanks; an entry of digits and dots, or one with a colon, is a name server, every other a
// search domain. Throws HelperError when a name server is not an address or a search domain is
// not a domain name (both end up in files and command lines that root writes).
DnsSettings parseDnsEntries(const std::vector<std::string>& values);

// The one-line form root keeps beside its copies ("10.99.0.1, example.com"), read back by
// parseDnsEntries({line}).
std::string dnsLine(const DnsSettings& dns);

// What root writes into /etc/resolv.conf: a comment, "nameserver" lines, a "search" line.
std::string resolvConfText(const DnsSettings& dns);

// Where the resolver's files and programs are: every path under `root` (empty in use).
struct DnsPlaces {
  std::string root;
  std::string interfaceName;
  std::string resolvConf() const;
  std::string stateDir() const;
};

// Hands the tunnel's name servers to the machine's resolver. Throws HelperError with a
// one-line reason when the chosen way fails; what was done before stays for restoreDns.
void applyDns(const DnsPlaces& places, const DnsSettings& dns);

// Something else rewrote /etc/resolv.conf while the tunnel is up (NetworkManager on a DHCP
// renewal): where root wrote the file, its new content becomes the original to restore and the
// tunnel's servers go back in. Nothing happens when the file still holds them, or when root did
// not write the file at this up.
void reapplyDns(const DnsPlaces& places, const DnsSettings& dns);

// Puts the machine's resolver back as it was before the tunnel: the original file where root
// wrote one and it still holds what root wrote, and resolvconf's record of the tunnel dropped.
// (systemd-resolved forgets a link's settings when the link goes.) Safe to call any number of
// times and with nothing to undo.
void restoreDns(const DnsPlaces& places);

}  // namespace qm::helpers
