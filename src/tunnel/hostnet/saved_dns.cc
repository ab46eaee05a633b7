#include "tunnel/hostnet/saved_dns.h"

#include <optional>

#include "base/json.h"

namespace tunnel {
namespace {

std::string toHex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> fromHex(std::string_view h) {
  if (h.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    int hi = nibble(h[i]), lo = nibble(h[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

std::string encodeSavedDNS(const std::vector<SavedDNS>& saved) {
  base::Json list = base::Json::array();
  for (const SavedDNS& s : saved) {
    list.push_back(base::Json{{"resolved", s.viaResolved}, {"target", s.target},
                              {"bytes_hex", toHex(s.bytes)}});
  }
  return base::dumpCompact(list);
}

base::Result<std::vector<SavedDNS>> decodeSavedDNS(std::string_view text) {
  auto list = base::parseLenient(std::string(text));
  if (!list || !list->is_array()) return base::Error("saved resolver state is not a list");
  std::vector<SavedDNS> out;
  for (const auto& item : *list) {
    SavedDNS s;
    std::string hex;
    base::FieldReader f(item, base::FieldReader::Mode::Strict);
    f.field("resolved", s.viaResolved).field("target", s.target).field("bytes_hex", hex);
    auto bytes = fromHex(hex);
    if (f.error() || !bytes || s.target.empty()) continue;
    s.bytes = std::move(*bytes);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tunnel
