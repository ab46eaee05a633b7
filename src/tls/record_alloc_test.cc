// Steady traffic of full 16 KiB records allocates nothing once the buffers have grown: every
// operator new in this binary is counted while the check runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "status_assertions.h"
#include "tls/client.h"
#include "tls/server.h"
#include "tls/test_util.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

void* operator new(size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tls {
namespace {

TEST(RecordLayer, FullRecordsWithoutAllocation) {
  auto cert = testing::makeEd25519Cert("alloc.test");
  ServerConfig sc;
  sc.certificateChain = {cert.der};
  sc.privateKey = std::move(cert.key);
  Server server(std::move(sc));
  ClientConfig cc;
  cc.verifyPeerCertificate = [](const std::vector<Bytes>&) { return base::ok(); };
  Client client(std::move(cc));
  ASSERT_OK(client.start());
  for (int i = 0; i < 4; ++i) {
    testing::deliver(client, server);
    testing::deliver(server, client);
  }
  ASSERT_TRUE(client.handshakeDone() && server.handshakeDone());

  std::vector<uint8_t> data(kMaxPlaintext, 'x'), buf(kMaxPlaintext);
  auto oneEachWay = [&] {
    for (Connection* from : {static_cast<Connection*>(&client), static_cast<Connection*>(&server)}) {
      Connection* to = from == &client ? static_cast<Connection*>(&server) : &client;
      if (!from->writeApp(data)) return false;
      if (!testing::deliver(*from, *to)) return false;
      size_t got = 0;
      while (got < data.size()) {
        auto n = to->readApp(buf);
        if (!n || *n == 0) return false;
        got += *n;
      }
    }
    return true;
  };
  ASSERT_TRUE(oneEachWay());  // buffers reach their working size
  counting = true;
  bool ok = true;
  for (int i = 0; i < 50 && ok; ++i) ok = oneEachWay();
  counting = false;
  ASSERT_TRUE(ok);
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace tls
