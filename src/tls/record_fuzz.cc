// The record layer and what lies behind it. The first byte picks a mode:
//   even: the bytes arrive as they are at a client waiting for its ServerHello (record headers,
//         plaintext records, alerts, handshake reassembly, the ServerHello checks);
//   odd:  a client and the server role finish a handshake in memory, then the rest is cut into
//         records (a type byte, a length byte, then that many bytes) that the server seals with its
//         real keys, so the client's handling of protected records of any inner type and content
//         (alerts, KeyUpdate, NewSessionTicket, empty records, handshake fragments) is reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "tls/client.h"
#include "tls/server.h"
#include "tls/test_util.h"

namespace {

class FuzzServer : public tls::Server {
 public:
  using Server::Server;
  using Connection::writeRecord;
};

tls::ClientConfig clientConfig() {
  tls::ClientConfig c;
  c.serverName = "fuzz.test";
  c.random = tls::testing::seededRandom(1);
  c.verifyPeerCertificate = [](const std::vector<base::Bytes>&) { return base::ok(); };
  return c;
}

void drainClient(tls::Client& c) {
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 1000; ++i) {
    auto n = c.readApp(buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  base::ByteView in(data + 1, size - 1);
  tls::Client client(clientConfig());
  if (!client.start()) return 0;

  if (data[0] % 2 == 0) {
    client.consumeOutput(client.output().size());
    while (!in.empty()) {
      auto space = client.readBuffer();
      size_t n = std::min(space.size(), in.size());
      std::memcpy(space.data(), in.data(), n);
      in = in.subspan(n);
      if (!client.received(n)) return 0;
      if (client.handshakeDone()) drainClient(client);
    }
    return 0;
  }

  static tls::testing::TestCert cert = tls::testing::makeEd25519Cert("fuzz.test");
  tls::ServerConfig sc;
  sc.certificateChain = {cert.der};
  sc.privateKey.reset(EVP_PKEY_dup(cert.key.get()));
  sc.random = tls::testing::seededRandom(2);
  FuzzServer server(std::move(sc));
  for (int i = 0; i < 4 && !client.handshakeDone(); ++i) {
    tls::testing::deliver(client, server);
    tls::testing::deliver(server, client);
  }
  tls::testing::deliver(client, server);
  if (!client.handshakeDone()) __builtin_trap();  // the fixed handshake must work

  base::ByteReader r(in);
  uint8_t type = 0, len = 0;
  base::ByteView payload;
  while (r.u8(type) && r.u8(len) && r.bytes(len, payload)) {
    if (!server.writeRecord(type, payload)) return 0;
    if (!tls::testing::deliver(server, client)) return 0;
    drainClient(client);
    if (client.failure()) return 0;
  }
  return 0;
}
