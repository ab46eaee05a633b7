// Arbitrary text as a control-plane answer, read the way the client reads one (a strict parse),
// then decoded as each record. Whatever a record took from the answer, written back and decoded
// again, it must come back whole and without errors: the page sees what toJSON writes. The same
// text as the body of a refused call is trimmed for its error message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/records.h"
#include "backend/text.h"
#include "base/json.h"

using namespace backend;
using base::Json;

namespace {

Json envelope(const char* key, Json value) {
  Json j = Json::object();
  j[key] = std::move(value);
  return j;
}

template <class T, class Write>
void roundTrip(const Json& answer, Write write) {
  T first;
  (void)decodeJSON(answer, first);
  const std::string text = base::dumpCompact(write(first));
  auto parsed = base::parseStrict(text);
  if (!parsed.ok()) __builtin_trap();
  T second;
  if (decodeJSON(*parsed, second)) __builtin_trap();
  if (base::dumpCompact(write(second)) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Trimming keeps one piece of the text and leaves nothing more to trim.
  const std::string trimmed = trimSpace(text);
  if (text.find(trimmed) == std::string_view::npos || trimSpace(trimmed) != trimmed) {
    __builtin_trap();
  }

  auto answer = base::parseStrict(text);
  if (!answer.ok()) return 0;
  const Json& j = *answer;
  roundTrip<AppConfig>(j, [](const AppConfig& v) { return toJSON(v); });
  roundTrip<Server>(j, [](const Server& v) { return toJSON(v); });
  roundTrip<SupportMessage>(j, [](const SupportMessage& v) { return toJSON(v); });
  roundTrip<SupportTicket>(j, [](const SupportTicket& v) { return toJSON(v); });
  roundTrip<serversResponse>(
      j, [](const serversResponse& v) { return envelope("servers", toJSON(v.Servers)); });
  roundTrip<supportHistoryResponse>(
      j, [](const supportHistoryResponse& v) { return envelope("tickets", toJSON(v.Tickets)); });
  return 0;
}
