// Every parser of a handshake message from the network. The first byte picks the parser, the rest
// is the message body (the whole message for the ClientHello).
#include <cstddef>
#include <cstdint>

#include "tls/client_hello.h"
#include "tls/messages.h"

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
    case 1: (void)tls::parseServerHello(body); break;
    case 2: (void)tls::parseEncryptedExtensions(body); break;
    case 3: (void)tls::parseCertificate(body); break;
    case 4: {
      auto plain = tls::decompressCertificate(body, 1 << 20);
      if (plain) (void)tls::parseCertificate(*plain);
      break;
    }
    case 5: (void)tls::parseCertificateVerify(body); break;
    case 6: (void)tls::parseKeyUpdate(body); break;
    case 7: (void)tls::parseNewSessionTicket(body); break;
  }
  return 0;
}
