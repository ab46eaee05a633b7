// Every parser of a handshake message from the network. The first byte picks the parser, the rest
// is the message body (the whole message for the ClientHello). The parsers that take a list of
// allowed extensions must name the first extension outside it, and only that one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tls/client_hello.h"
#include "tls/messages.h"

namespace {

// Some allowed, some listed but not allowed; every other type is not listed.
constexpr tls::AllowedExtension kAllowed[] = {
    {tls::ext::kServerName, true},         {tls::ext::kAlpn, false},
    {tls::ext::kSupportedVersions, true},  {tls::ext::kKeyShare, true},
    {tls::ext::kStatusRequest, true},      {tls::ext::kSignedCertificateTimestamp, false},
    {tls::ext::kSupportedGroups, true},
};

bool allowed(uint16_t t) {
  return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                     [t](const tls::AllowedExtension& a) { return a.type == t && a.allowed; });
}

void checkUnexpected(const std::vector<uint16_t>& types, std::optional<uint16_t> unexpected) {
  auto first = std::find_if(types.begin(), types.end(), [](uint16_t t) { return !allowed(t); });
  if (first == types.end() ? unexpected.has_value() : unexpected != *first) __builtin_trap();
}

void checkCertificate(base::ByteView body) {
  auto cert = tls::parseCertificate(body, kAllowed);
  if (!cert) return;
  std::vector<uint16_t> all;
  for (const auto& types : cert->entryExtensions) all.insert(all.end(), types.begin(), types.end());
  checkUnexpected(all, cert->unexpectedExtension);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  base::ByteView body(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      auto ch = tls::ClientHello::parse(body);
      if (ch && !ch->extensions.empty()) {
        // A parsed message marshals back to the same bytes.
        auto again = ch->marshal();
        if (!again || base::Bytes(body.begin(), body.end()) != *again) __builtin_trap();
      }
      break;
    }
    case 1: {
      auto sh = tls::parseServerHello(body, kAllowed);
      if (sh) checkUnexpected(sh->extensionTypes, sh->unexpectedExtension);
      break;
    }
    case 2: {
      auto ee = tls::parseEncryptedExtensions(body, kAllowed);
      if (ee) checkUnexpected(ee->extensionTypes, ee->unexpectedExtension);
      break;
    }
    case 3: checkCertificate(body); break;
    case 4: {
      auto plain = tls::decompressCertificate(body, 1 << 20);
      if (plain) checkCertificate(*plain);
      break;
    }
    case 5: (void)tls::parseCertificateVerify(body); break;
    case 6: (void)tls::parseKeyUpdate(body); break;
    case 7: (void)tls::parseNewSessionTicket(body); break;
  }
  return 0;
}
