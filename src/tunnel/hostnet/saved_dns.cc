#include "tunnel/hostnet/saved_dns.h"

#include "base/hex.h"
#include "base/json.h"

namespace tunnel {

std::string encodeSavedDNS(const std::vector<SavedDNS>& saved) {
  base::Json list = base::Json::array();
  for (const SavedDNS& s : saved) {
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
    if (f.error() || !bytes.ok() || s.target.empty()) continue;
    s.bytes.assign(bytes->begin(), bytes->end());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tunnel
