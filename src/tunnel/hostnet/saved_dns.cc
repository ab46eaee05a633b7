/*
 * Turns saved resolver state into compact JSON and back, and gathers the IPv4 resolvers named in
 * that state or in resolvectl output. Both gathering functions cut the text line by line through
 * string views, leave out loopback addresses, and return each address once in the order first
 * seen.
 */
#include "tunnel/hostnet/saved_dns.h"

#include <algorithm>

#include "base/hex.h"
#include "base/ip_literal.h"
#include "base/json.h"

namespace tunnel {

std::string encodeSavedDNS(const std::vector<SavedDNS>& saved) {
  base::Json list = base::Json::array();
  for (const SavedDNS& s : saved) {
    // The saved bytes go in as hex because a JSON string has to be valid UTF-8, which a file's
    // content need not be.
    list.push_back(base::Json{{"resolved", s.viaResolved},
                              {"target", s.target},
                              {"bytes_hex", base::hexEncode(s.bytes)}});
  }
  return base::dumpCompact(list);
}

base::Result<std::vector<SavedDNS>> decodeSavedDNS(std::string_view text) {
  auto list = base::parseLenient(text);
  if (!list || !list->is_array()) return base::Error("saved resolver state is not a list");
  std::vector<SavedDNS> out;
  for (const auto& item : *list) {
    SavedDNS s;
    std::string hex;
    base::FieldReader f(item, base::FieldReader::Mode::Strict);
    f.field("resolved", s.viaResolved).field("target", s.target).field("bytes_hex", hex);
    auto bytes = base::hexDecode(hex);
    // A damaged entry, or one without a target, is dropped alone and the others are still
    // returned; only text that is not a list fails as a whole.
    if (f.error() || !bytes.ok() || s.target.empty()) continue;
    s.bytes.assign(bytes->begin(), bytes->end());
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> resolversOfSavedDNS(std::string_view text) {
  std::vector<std::string> out;
  auto saved = decodeSavedDNS(text);
  if (!saved.ok()) return out;
  for (const SavedDNS& s : saved.value()) {
    // Only the other entries hold resolver file text that the loop below can read.
    if (s.viaResolved) continue;
    std::string_view rest = s.bytes;
    while (!rest.empty()) {
      size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (!line.starts_with("nameserver")) continue;
      line.remove_prefix(10);
      if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      size_t end = line.find_first_of(" \t\r#;");
      std::string_view addr = line.substr(0, end);
      auto v = base::ipv4Value(addr);
      if (!v || (*v >> 24) == 127) continue;
      std::string a(addr);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  return out;
}

std::vector<std::string> resolversOfResolvectl(std::string_view output) {
  std::vector<std::string> out;
  while (!output.empty()) {
    size_t eol = output.find('\n');
    std::string_view line = output.substr(0, eol);
    output = eol == std::string_view::npos ? std::string_view() : output.substr(eol + 1);
    size_t colon = line.find("):");
    if (!line.starts_with("Link ") || colon == std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 2);
    while (!rest.empty()) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      // Without a further blank the search gives npos, which remove_prefix must not get, so the
      // end is capped at the length.
      size_t end = std::min(rest.find_first_of(" \t"), rest.size());
      std::string_view addr = rest.substr(0, end);
      rest.remove_prefix(end);
      // "1.1.1.1#cloudflare-dns.com": the name after '#' is for DNS over TLS.
      addr = addr.substr(0, addr.find('#'));
      auto v = base::ipv4Value(addr);
      if (!v || (*v >> 24) == 127) continue;
      std::string a(addr);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace tunnel
