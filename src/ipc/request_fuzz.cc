// Arbitrary bytes as the header lines and body of a request to "/connect": the Content-Length,
// token and Host checks on the header values, then the body as the server reads it (exactly the
// announced length) through the connect record's decoder and the checks of its addresses, and
// through the status answer's decoder.
//
// Input: header lines "Name: value" ending in CR LF, an empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/ip_literal.h"
#include "base/json.h"
#include "ipc/content_length.h"
#include "ipc/loopback_host.h"
#include "ipc/params_check.h"
#include "ipc/records.h"
#include "ipc/token.h"

using namespace ipc;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

void checkContentLength(std::string_view text) {
  auto len = parseContentLength(text);
  if (!len) return;
  if (text.empty()) {
    if (*len != 0) __builtin_trap();
    return;
  }
  // Only digits are taken, and they say exactly this number.
  size_t digits = text.find_first_not_of('0');
  std::string_view significant = digits == std::string_view::npos ? "0" : text.substr(digits);
  if (std::to_string(*len) != significant) __builtin_trap();
}

void checkToken(std::string_view presented) {
  if (tokenMatches(kToken, presented) != (presented == kToken)) __builtin_trap();
  if (tokenMatches(presented, presented) == presented.empty()) __builtin_trap();
}

// An address literal reads back the same from its standard text; only a literal is loopback.
void checkAddress(std::string_view text) {
  auto ip = base::parseIPLiteral(text);
  if (!ip) {
    if (isLoopbackIP(text)) __builtin_trap();
    return;
  }
  auto again = base::parseIPLiteral(base::formatIP(*ip));
  if (!again || again->v4 != ip->v4 || again->bytes != ip->bytes) __builtin_trap();
}

// A port after a Host value never changes whether it names loopback.
void checkHost(std::string_view host) {
  std::string withPort = base::cat(host, ":8080");
  if (isLoopbackHost(host) != isLoopbackHost(withPort)) __builtin_trap();
}

// The GUI reads "/status" answers from whatever holds the helper's port: the same bytes as an
// answer must read back the same way.
void checkStatus(std::string_view body) {
  auto s = decodeStatus(body);
  if (!s) return;
  auto again = decodeStatus(base::dumpCompact(toJson(*s)));
  if (!again || *again != *s) __builtin_trap();
}

void checkBody(std::string_view body) {
  checkStatus(body);
  auto p = decodeParams(body);
  if (!p) return;
  // The record written back reads as the same record.
  auto again = decodeParams(base::dumpCompact(toJson(*p)));
  if (!again || *again != *p) __builtin_trap();
  checkAddress(p->host);
  bool allLiterals = true;
  for (const auto& d : p->dns) {
    checkAddress(d);
    allLiterals = allLiterals && base::parseIPLiteral(d).has_value();
  }
  // The door refuses a record for its DNS entries exactly when one is not a literal, and a
  // record it lets through has a port in range.
  auto refused = checkParams(*p);
  const bool dnsRefused = refused && refused->status == 400 &&
                          refused->message.starts_with("dns server ");
  if (dnsRefused == allLiterals) __builtin_trap();
  if (!refused && (p->port < 1 || p->port > 65535)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view lengthText;
  bool haveLength = false;
  for (;;) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return 0;
    std::string_view line = in.substr(0, eol);
    in.remove_prefix(eol + 2);
    if (line.empty()) break;
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
    if (name == "Content-Length") {
      lengthText = value;
      haveLength = true;
      checkContentLength(value);
    } else if (name == kTokenHeader) {
      checkToken(value);
    } else if (name == "Host") {
      checkHost(value);
    }
  }
  // The server reads exactly the announced length; without one there is no body.
  auto len = parseContentLength(lengthText);
  if (!haveLength || !len) return 0;
  if (*len < in.size()) in = in.substr(0, *len);
  checkBody(in);
  return 0;
}
