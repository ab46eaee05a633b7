// The resolver state a Linux session saved before its DNS override, in the text the crash journal
// keeps: a JSON list with one entry per link or file the override changed. A resolver file's
// bytes are kept as hex, since the file need not be UTF-8. Pure text work: no file is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tunnel {

struct SavedDNS {
  bool viaResolved = false;  // the link's servers were set through systemd-resolved
  std::string target;        // the link for resolvectl, else the resolv.conf path
  std::string bytes;         // resolv.conf as it was (empty for a link)
};

std::string encodeSavedDNS(const std::vector<SavedDNS>& saved);

// A text that is not a JSON list is an error. An entry that is malformed, has bad hex or no
// target is skipped, so one damaged entry does not cost the others.
base::Result<std::vector<SavedDNS>> decodeSavedDNS(std::string_view text);

// The "nameserver" IPv4 addresses of the saved resolver files, in order, without duplicates or
// loopback addresses (a local stub forwards elsewhere; a socket bound to the physical interface
// cannot reach it). Links set through systemd-resolved keep their servers there and name none.
std::vector<std::string> resolversOfSavedDNS(std::string_view text);

// The IPv4, non-loopback servers of `resolvectl dns IFNAME`'s output ("Link 2 (eth0): 192.168.1.1
// fe80::1%2"), in order.
std::vector<std::string> resolversOfResolvectl(std::string_view output);

}  // namespace tunnel
