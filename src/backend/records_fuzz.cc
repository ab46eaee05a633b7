// Control-plane answers as the service (or anyone answering in its name) could send them: every
// record decoder, then the encoders on what was decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/records.h"
#include "base/json.h"

namespace {

template <class T>
void roundTrip(const base::Json& j) {
  T v{};
  (void)backend::decodeJSON(j, v);
  try {
    (void)base::dumpCompact(backend::toJSON(v));
  } catch (const base::Json::exception&) {
    // a text that is not UTF-8 cannot be written back as JSON
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = base::parseLenient(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  roundTrip<backend::AppConfig>(*j);
  roundTrip<backend::Server>(*j);
  roundTrip<backend::SupportMessage>(*j);
  roundTrip<backend::SupportTicket>(*j);
  backend::serversResponse s;
  (void)backend::decodeJSON(*j, s);
  if (s.Servers) (void)backend::toJSON(s.Servers);
  backend::supportHistoryResponse h;
  (void)backend::decodeJSON(*j, h);
  return 0;
}
