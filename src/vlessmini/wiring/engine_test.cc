// The engine's outward operations without a network: Start's validation and its messages, the
// statistics text, the packet queues and their framing, dropping under queue pressure, and the
// same queues from a task on the engine's own thread.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "base/json.h"
#include "connect_record.h"
#include "loopback_port.h"
#include "netstack/errors.h"
#include "netstack/test_packets.h"
#include "status_assertions.h"
#include "vlessmini/codec/base64url.h"
#include "vlessmini/engine/engine_counters.h"
#include "vlessmini/engine/stack_queues.h"
#include "tls/test_util.h"
#include "vlessmini/proxy/plain_tcp_dialer.h"
#include "vlessmini/proxy/server_dialer.h"
#include "vlessmini/wiring/engine.h"

namespace vlessmini {
namespace {

using namespace std::chrono_literals;
using testsupport::connectRecord;

constexpr const char* kUuid = "01234567-89ab-cdef-0123-456789ABCDEF";
constexpr const char* kKey = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";  // bytes 200..231


EngineSettings testSettings() {
  EngineSettings s;
  s.dialer = PlainTCPDialer::factory();
  s.resolve = [](const std::string& host) -> base::Result<std::vector<asio::ip::address_v4>> {
    if (host == "vpn.example.test") return std::vector{asio::ip::make_address_v4("192.0.2.7")};
    return resolveServerIPv4(host);
  };
  return s;
}

TEST(Base64URL, DecodesUnpaddedUrlAlphabetOnly) {
  auto ok = base64URLDecode(kKey);
  ASSERT_OK(ok);
  ASSERT_EQ(ok.value().size(), 32u);
  EXPECT_EQ(ok.value()[0], 200);
  EXPECT_EQ(ok.value()[31], 231);
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {std::string(kKey) + "=", "illegal base64 data at input byte 43"},
      {"yMnKy8zNzs/Q0dLT", "illegal base64 data at input byte 10"},
      {"yMnK+8zN", "illegal base64 data at input byte 4"},
      {"yMnKy", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = base64URLDecode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
  EXPECT_EQ(base64URLDecode("").value().size(), 0u);
  EXPECT_EQ(base64URLDecode("AAE").value(), (base::Bytes{0, 1}));
}

TEST(EngineStart, RefusesBadParametersInOrderAndLeavesNothingRunning) {
  Engine host(testSettings());
  struct Case {
    const char* name;
    std::string host, uuid, key, sid;
    std::string err;
  } cases[] = {
      {"short uuid", "192.0.2.1", "0123", kKey, "0a1b", "invalid uuid: expected 32 hex chars"},
      {"uuid checked before key", "192.0.2.1", "zz", "!", "", "invalid uuid: expected 32 hex chars"},
      {"padded key", "192.0.2.1", kUuid, std::string(kKey) + "=", "0a1b",
       "invalid publicKey: illegal base64 data at input byte 43"},
      {"standard alphabet", "192.0.2.1", kUuid, "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc", "0a1b",
       "invalid publicKey: illegal base64 data at input byte 10"},
      {"31-byte key", "192.0.2.1", kUuid, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", "0a1b",
       "publicKey must be 32 bytes"},
      {"empty short id", "192.0.2.1", kUuid, kKey, "", "invalid shortID: <nil>"},
      {"blank short id", "192.0.2.1", kUuid, kKey, "  ", "invalid shortID: <nil>"},
      {"odd short id", "192.0.2.1", kUuid, kKey, "abc", "invalid shortID: hex: odd length"},
      {"not hex", "192.0.2.1", kUuid, kKey, "0g", "invalid shortID: hex: invalid byte: U+0067 'g'"},
      {"17 digits", "192.0.2.1", kUuid, kKey, "0123456789abcdef0",
       "invalid shortID: more than 16 hex digits"},
      {"18 digits", "192.0.2.1", kUuid, kKey, "0123456789abcdef01",
       "invalid shortID: more than 16 hex digits"},
      {"unresolvable", "host.invalid", kUuid, kKey, "0a1b", "resolve server host.invalid: "},
  };
  for (const auto& c : cases) {
    // A running engine is stopped by every Start, whether it passes validation or not.
    ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "sni.test"))) << c.name;
    ASSERT_TRUE(host.IsRunning());
    const VlessConfig before = host.activeConfig();
    auto st = host.Start(connectRecord(c.host, 443, c.uuid, c.key, c.sid, "sni.test"));
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message().substr(0, c.err.size()), c.err) << c.name;
    EXPECT_FALSE(host.IsRunning()) << c.name;
    EXPECT_EQ(host.activeConfig().shortID, before.shortID) << c.name;
    EXPECT_EQ(host.activeConfig().host, before.host) << c.name;
  }
}

TEST(EngineStart, DecodesTheServerParameters) {
  Engine host(testSettings());
  ASSERT_OK(
      host.Start(connectRecord("vpn.example.test", 8443, kUuid, kKey, " \t0a1b\n",
                               "www.example.com")));
  const VlessConfig cfg = host.activeConfig();
  EXPECT_EQ(cfg.host, "vpn.example.test");
  EXPECT_EQ(cfg.port, 8443);
  EXPECT_EQ(cfg.serverName, "www.example.com");
  EXPECT_EQ(cfg.shortID, (std::array<uint8_t, 8>{0x0a, 0x1b, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(cfg.uuid[0], 0x01);
  EXPECT_EQ(cfg.uuid[15], 0xef);
  EXPECT_EQ(cfg.publicKey[0], 200);
  // Sixteen digits fill the field exactly.
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 1, kUuid, kKey, "0123456789ABCDEF", "")));
  EXPECT_EQ(host.activeConfig().shortID,
            (std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
  host.Stop();
  EXPECT_FALSE(host.IsRunning());
  host.Stop();  // nothing runs: no effect
}

TEST(EngineStart, ResolvesTheServerOnceWithTheGivenResolver) {
  EngineSettings s = testSettings();
  std::vector<std::string> asked;
  std::vector<asio::ip::address_v4> given;
  s.resolve = [&](const std::string& h) -> base::Result<std::vector<asio::ip::address_v4>> {
    asked.push_back(h);
    return std::vector{asio::ip::make_address_v4("192.0.2.8"), asio::ip::make_address_v4("192.0.2.9")};
  };
  s.dialer = [&](const DialerSetup& setup) {
    given = setup.serverAddresses;
    return std::make_unique<PlainTCPDialer>(setup.executor);
  };
  Engine host(s);
  ASSERT_OK(host.Start(connectRecord("vpn.example.test", 443, kUuid, kKey, "01", "")));
  EXPECT_EQ(asked, std::vector<std::string>{"vpn.example.test"});
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].to_string(), "192.0.2.8");
  EXPECT_EQ(given[1].to_string(), "192.0.2.9");
  // The system resolver takes an IPv4 literal as it is, and refuses a name it cannot resolve.
  auto lit = resolveServerIPv4("192.0.2.44");
  ASSERT_OK(lit);
  EXPECT_EQ(lit.value().at(0).to_string(), "192.0.2.44");
  EXPECT_FALSE(resolveServerIPv4("no-such-host.invalid").ok());
}

// The tunnel hands over the addresses it pinned routes for: the engine dials those and never
// asks the resolver, whose second answer could differ and send dials into the tunnel.
TEST(EngineStart, PinnedAddressesAreUsedWithoutALookup) {
  EngineSettings s = testSettings();
  int lookups = 0;
  std::vector<asio::ip::address_v4> given;
  s.resolve = [&](const std::string&) -> base::Result<std::vector<asio::ip::address_v4>> {
    ++lookups;
    return std::vector{asio::ip::make_address_v4("192.0.2.66")};
  };
  s.dialer = [&](const DialerSetup& setup) {
    given = setup.serverAddresses;
    return std::make_unique<PlainTCPDialer>(setup.executor);
  };
  Engine host(s);
  ASSERT_OK(host.Start(connectRecord("vpn.example.test", 443, kUuid, kKey, "01", ""),
                       {"203.0.113.7", "198.51.100.9"}));
  EXPECT_EQ(lookups, 0);
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].to_string(), "203.0.113.7");
  EXPECT_EQ(given[1].to_string(), "198.51.100.9");
  auto bad = host.Start(connectRecord("vpn.example.test", 443, kUuid, kKey, "01", ""),
                        {"vpn.example.test"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid server address \"vpn.example.test\"");
  EXPECT_FALSE(host.IsRunning());
}

// Each engine keeps its own dial record: the dialers of its runs report to it alone, the
// interface it is given binds only its own sockets, and its statistics, reachability and wake
// say only what its own dials did, running or not. A Start begins a clean record. (One stack
// runs at a time, so a's run has ended when b's starts; its record outlives it.)
TEST(EngineDialRecord, TwoEnginesKeepTheirOwnFigures) {
  DialerSetup givenA, givenB;
  auto settingsKeeping = [](DialerSetup& keep) {
    EngineSettings s = testSettings();
    s.dialer = [&keep](const DialerSetup& setup) {
      keep = setup;
      return std::make_unique<PlainTCPDialer>(setup.executor);
    };
    return s;
  };
  Engine a(settingsKeeping(givenA));
  Engine b(settingsKeeping(givenB));
  const int port = testsupport::freeLoopbackPort();
  ASSERT_OK(a.Start(connectRecord("127.0.0.1", port, kUuid, kKey, "01", "")));
  a.Stop();
  ASSERT_OK(b.Start(connectRecord("127.0.0.1", port, kUuid, kKey, "01", "")));
  ASSERT_EQ(givenA.record.get(), &a.dialRecord());
  ASSERT_EQ(givenB.record.get(), &b.dialRecord());
  a.SetPhysicalInterface("qv-no-such0");
  b.SetPhysicalInterface("");

  // Two flows through a server dialer made from what a's run was given, on a loop of the
  // test's own; nothing is dialled ahead, so each flow makes one dial, and each fails at the
  // binding to an interface that does not exist.
  asio::io_context io;
  DialerSetup setup = givenA;
  setup.executor = io.get_executor();
  EngineContext ctx;
  auto dialer = serverDialerFactory(ReadyStreamOptions{.most = 0})(setup);
  std::vector<std::string> outcomes;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          const Destination dest{"192.0.2.1", 80};
          auto r = co_await dialer->Dial(ctx, kCommandTCP, dest);
          outcomes.push_back(r.ok() ? "ok" : r.error().message());
        }
        io.stop();
      },
      asio::detached);
  io.run_for(10s);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_NE(outcomes[0].find("bind to device \"qv-no-such0\""), std::string::npos) << outcomes[0];

  auto statsA = base::parseStrict(a.Stats());
  auto statsB = base::parseStrict(b.Stats());
  ASSERT_OK(statsA);
  ASSERT_OK(statsB);
  EXPECT_EQ(statsA.value()["tcp_dial_errors"], 2);
  EXPECT_EQ(statsA.value()["last_dial_error"], outcomes[1]);
  EXPECT_EQ(statsA.value()["outbound_interface"], "qv-no-such0");
  EXPECT_EQ(statsB.value()["tcp_dial_errors"], 0);
  EXPECT_EQ(statsB.value()["last_dial_error"], "");
  EXPECT_EQ(statsB.value()["outbound_interface"], "");
  EXPECT_TRUE(a.ServerUnreachable()) << "two failed dials in a row";
  EXPECT_FALSE(b.ServerUnreachable());

  a.Woke();
  EXPECT_TRUE(a.ServerRecovering());
  EXPECT_FALSE(b.ServerRecovering());

  b.Stop();
  ASSERT_OK(a.Start(connectRecord("127.0.0.1", port, kUuid, kKey, "01", "")));
  auto again = base::parseStrict(a.Stats());
  ASSERT_OK(again);
  EXPECT_EQ(again.value()["tcp_dial_errors"], 0);
  EXPECT_EQ(again.value()["outbound_interface"], "");
  EXPECT_EQ(a.dialRecord().serverInterface(), "") << "bound again only once the tunnel says";
  EXPECT_FALSE(a.ServerUnreachable());
  EXPECT_FALSE(a.ServerRecovering());
}

TEST(EngineStart, RefusesToRunWithoutADialer) {
  EngineSettings s = testSettings();
  s.dialer = [](const DialerSetup&) { return std::unique_ptr<FlowDialer>(); };
  Engine host(s);
  auto st = host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", ""));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no server dialer in this build");
  EXPECT_FALSE(host.IsRunning());
  // lwIP was not taken: a later engine starts.
  Engine other(testSettings());
  EXPECT_OK(other.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
}

TEST(EngineStats, KeysInOrderAndFreshCountersAfterStart) {
  Engine host(testSettings());
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  host.counters().tcp_errors++;
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));  // resets
  const std::string text = host.Stats();
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.rfind("{\"running\":true,\"uptime_sec\":", 0), 0u) << text;
  auto j = base::parseStrict(text);
  ASSERT_OK(j) << text;
  std::vector<std::string> keys;
  for (auto it = j.value().begin(); it != j.value().end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "running", "uptime_sec", "in_queue", "out_queue", "in_dropped", "out_dropped",
      "tcp_active", "tcp_started", "tcp_connected", "tcp_closed", "tcp_errors",
      "tcp_dial_errors", "last_dial_error", "outbound_interface", "reality_errors",
      "vless_header_errors", "server_flows_refused", "tcp_rejected", "dns_errors", "dns_blocked", "sni_blocked",
      "udp_active", "udp_started", "udp_closed", "udp_errors", "udp_rejected", "threads",
      "alloc_bytes", "sys_bytes", "num_gc", "udp_dropped", "direct_tcp", "direct_udp", "direct_dns", "bypass_sni",
      "direct_dns_fallback"};
  EXPECT_EQ(keys, want);
  for (const char* k : {"in_dropped", "tcp_errors", "tcp_active", "udp_rejected"}) {
    EXPECT_EQ(j.value()[k], 0) << k;
  }
  // Whole seconds of the clock: a second boundary may fall between the start and this read.
  EXPECT_LE(j.value()["uptime_sec"].get<int64_t>(), 1);
  EXPECT_EQ(j.value()["last_dial_error"], "");
  EXPECT_EQ(j.value()["outbound_interface"], "");
  EXPECT_GE(j.value()["threads"].get<int64_t>(), 2);  // this thread and the engine's
  EXPECT_GT(j.value()["alloc_bytes"].get<uint64_t>(), 0u);
  EXPECT_GT(j.value()["sys_bytes"].get<uint64_t>(), j.value()["alloc_bytes"].get<uint64_t>() / 4);
  EXPECT_GE(j.value()["num_gc"].get<uint32_t>(), 2u);  // one reclamation per Start

  // The dial's figures come from the engine's dial record, escaped like every text of the
  // status answer.
  host.Stop();
  Engine dialing(testSettings());
  ASSERT_OK(dialing.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  dialing.dialRecord().tcp_dial_errors = 3;
  dialing.dialRecord().setLastDialError(base::Error("dial tcp <a&b>: refused"));
  dialing.dialRecord().setOutboundInterface("system-route");
  const std::string withDial = dialing.Stats();
  dialing.Stop();
  EXPECT_NE(withDial.find("\"tcp_dial_errors\":3,\"last_dial_error\":\"dial tcp \\u003ca\\u0026b\\u003e: "
                          "refused\",\"outbound_interface\":\"system-route\""),
            std::string::npos)
      << withDial;

  host.Stop();
  auto after = base::parseStrict(host.Stats());
  ASSERT_OK(after);
  EXPECT_EQ(after.value()["running"], false);
  EXPECT_EQ(after.value()["in_queue"], 0);
}

TEST(Framing, AppendFramedSkipsEmptyAndOversizedPackets) {
  base::Bytes block;
  appendFramed(block, base::Bytes{});
  appendFramed(block, base::Bytes(65536, 1));
  EXPECT_TRUE(block.empty());
  appendFramed(block, base::Bytes{0xaa, 0xbb, 0xcc});
  appendFramed(block, base::Bytes(65535, 2));
  ASSERT_EQ(block.size(), 2u + 3 + 2 + 65535);
  EXPECT_EQ((base::Bytes(block.begin(), block.begin() + 5)), (base::Bytes{0, 3, 0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(block[5], 0xff);
  EXPECT_EQ(block[6], 0xff);
}

TEST(Framing, BatchEndsAfterPassing64KiB) {
  PacketQueue q(4096);
  for (int i = 0; i < 100; ++i) {
    base::Bytes p(1400, static_cast<uint8_t>(i));
    ASSERT_EQ(q.tryPush(p), PacketQueue::Push::ok);
  }
  base::Bytes block;
  readFramedBatch(q, 2ms, block);
  // 46 frames of 1402 bytes make 64492 bytes, under 65536: a 47th is added.
  EXPECT_EQ(block.size(), 47u * 1402);
  EXPECT_EQ(q.size(), 53u);
  // Frames in the order written, each whole.
  for (size_t i = 0, off = 0; i < 47; ++i, off += 1402) {
    ASSERT_EQ(block[off], 1400 >> 8);
    ASSERT_EQ(block[off + 1], 1400 & 0xff);
    ASSERT_EQ(block[off + 2], i);
    ASSERT_EQ(block[off + 1401], i);
  }
  readFramedBatch(q, 2ms, block);
  EXPECT_EQ(block.size(), 47u * 1402);
  readFramedBatch(q, 2ms, block);
  EXPECT_EQ(block.size(), 6u * 1402);
  const auto t0 = std::chrono::steady_clock::now();
  readFramedBatch(q, 2ms, block);
  EXPECT_TRUE(block.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2ms);
  q.close();
  readFramedBatch(q, 1s, block);  // done: at once
  EXPECT_TRUE(block.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(Queues, EnqueueGivesQueueFullAfterTheWaitAndEndOfStreamWhenDone) {
  PacketQueue q(1);
  EXPECT_OK(enqueuePacket(q, base::Bytes{1}, 50ms));
  const auto t0 = std::chrono::steady_clock::now();
  auto full = enqueuePacket(q, base::Bytes{2}, 50ms);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().Is(errQueueFull()));
  EXPECT_EQ(full.error().message(), "tun queue full");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  // A waiting writer is released by the done signal.
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    q.close();
  });
  auto eof = enqueuePacket(q, base::Bytes{3}, 10s);
  closer.join();
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error().Is(netstack::errEOF()));
  EXPECT_EQ(eof.error().message(), "EOF");
}

TEST(EngineQueues, WithoutAnEngine) {
  Engine host(testSettings());
  auto st = host.WriteToStack(base::Bytes{0x45, 0});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "not running");
  base::Bytes block{1, 2, 3};
  const auto t0 = std::chrono::steady_clock::now();
  host.ReadFromStackBatch(block);
  EXPECT_TRUE(block.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1ms);
}

TEST(EngineQueues, StarvedStackDropsAfterTheWaitAndCounts) {
  EngineSettings s = testSettings();
  s.queuePackets = 8;
  Engine host(s);
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  // Hold the engine thread so that nothing takes packets from the queue to the stack.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread holder([&] {
    host.runOnEngineThread([&] {
      holding.set_value();
      released.wait();
    });
  });
  holding.get_future().wait();
  // Not IP packets: the stack drops them once it reads them.
  const base::Bytes junk(100, 0xff);
  for (int i = 0; i < 8; ++i) ASSERT_OK(host.WriteToStack(junk));
  EXPECT_NE(host.Stats().find("\"in_queue\":8,"), std::string::npos);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_OK(host.WriteToStack(junk));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(host.counters().in_dropped.load(), 1u);
  release.set_value();
  holder.join();
  // The engine drains the queue once free again.
  for (int i = 0; i < 200 && host.Stats().find("\"in_queue\":0,") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(host.Stats().find("\"in_queue\":0,"), std::string::npos);
  EXPECT_OK(host.WriteToStack(junk));
  EXPECT_EQ(host.counters().in_dropped.load(), 1u);
  host.Stop();
  EXPECT_EQ(host.WriteToStack(junk).error().message(), "not running");
}

TEST(EngineQueues, StackWritesWaitForRoomThenDropAndCount) {
  namespace nt = netstack::testing;
  EngineSettings s = testSettings();
  s.queuePackets = 4;
  s.linkQueuePackets = 8;
  s.enqueueWait = 50ms;
  Engine host(s);
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  const auto app = asio::ip::make_address("10.0.0.2");
  const auto dst = asio::ip::make_address("10.0.0.9");
  // Twenty connection attempts: the stack answers each with a SYN-ACK, and nobody reads them.
  for (uint16_t i = 0; i < 20; ++i) {
    ASSERT_OK(host.WriteToStack(
        nt::tcpPacket(app, static_cast<uint16_t>(40000 + i), dst, 80, 1000, 0, nt::SYN, 65535)));
  }
  // Four fit the queue, eight wait in the stack's own queue and are dropped one by one after
  // the wait, eight more find that queue full and are dropped at once.
  for (int i = 0; i < 200 && host.counters().out_dropped.load() < 16; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(host.counters().out_dropped.load(), 16u);
  EXPECT_NE(host.Stats().find("\"out_queue\":4,"), std::string::npos) << host.Stats();
  base::Bytes block;
  host.ReadFromStackBatch(block);
  size_t frames = 0;
  for (size_t off = 0; off + 2 <= block.size(); ++frames) {
    const size_t len = static_cast<size_t>(block[off] << 8 | block[off + 1]);
    auto p = nt::parse(base::Bytes(block.begin() + static_cast<std::ptrdiff_t>(off + 2),
                                   block.begin() + static_cast<std::ptrdiff_t>(off + 2 + len)));
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.flags & (nt::SYN | nt::ACK), nt::SYN | nt::ACK);
    EXPECT_EQ(p.dport, 40000 + frames);
    off += 2 + len;
  }
  EXPECT_EQ(frames, 4u);
}

// Runs `task` on the engine's thread and gives its result.
template <class T>
T runOnLoop(session::EngineLoop& loop, asio::awaitable<T> task) {
  return asio::co_spawn(loop.Executor(), std::move(task), asio::use_future).get();
}

asio::awaitable<size_t> synAcksFromTheLoop(std::shared_ptr<session::EngineLoop> loop, uint16_t n) {
  namespace nt = netstack::testing;
  const auto app = asio::ip::make_address("10.0.0.2");
  const auto dst = asio::ip::make_address("10.0.0.9");
  for (uint16_t i = 0; i < n; ++i) {
    auto st = co_await loop->WriteToStack(
        nt::tcpPacket(app, static_cast<uint16_t>(41000 + i), dst, 80, 1000, 0, nt::SYN, 65535),
        false);
    if (!st.ok()) co_return 0;
  }
  size_t synAcks = 0;
  base::Bytes block;
  // Each call waits at most the batch wait, so this is bounded.
  for (int round = 0; round < 500 && synAcks < n; ++round) {
    if (!(co_await loop->ReadFromStackBatch(block)).ok()) co_return 0;
    for (size_t off = 0; off + 2 <= block.size();) {
      const size_t len = static_cast<size_t>(block[off] << 8 | block[off + 1]);
      auto p = nt::parse(base::Bytes(block.begin() + static_cast<std::ptrdiff_t>(off + 2),
                                     block.begin() + static_cast<std::ptrdiff_t>(off + 2 + len)));
      if (p.valid && (p.flags & (nt::SYN | nt::ACK)) == (nt::SYN | nt::ACK)) ++synAcks;
      off += 2 + len;
    }
  }
  co_return synAcks;
}

TEST(PacketTasks, PacketsCrossTheQueuesFromATaskOnTheEngineThread) {
  Engine host(testSettings());
  EXPECT_EQ(host.Loop(), nullptr);  // no engine, no loop
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  auto loop = host.Loop();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(runOnLoop(*loop, synAcksFromTheLoop(loop, 3)), 3u);
  EXPECT_NE(host.Stats().find("\"in_queue\":0,\"out_queue\":0,"), std::string::npos);
}

asio::awaitable<int> writeWithoutYielding(std::shared_ptr<session::EngineLoop> loop, int n) {
  const base::Bytes junk(100, 0xff);  // not IP: the stack drops it once it reads it
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    if ((co_await loop->WriteToStack(junk, false)).ok()) ++ok;
  }
  co_return ok;
}

TEST(PacketTasks, ATaskOnTheEngineThreadFeedsTheStackDirectly) {
  // The task's packets go straight into the stack, not through the queue: a burst larger than
  // the queue, written in one turn of the engine thread, loses nothing even with no wait for room.
  EngineSettings s = testSettings();
  s.queuePackets = 8;
  s.enqueueWait = 0ms;
  Engine host(s);
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  auto loop = host.Loop();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(runOnLoop(*loop, writeWithoutYielding(loop, 20)), 20);
  EXPECT_EQ(host.counters().in_dropped.load(), 0u);
  EXPECT_NE(host.Stats().find("\"in_queue\":0,"), std::string::npos);
}

asio::awaitable<std::pair<base::Status, base::Status>> readUntilTheEnd(
    std::shared_ptr<session::EngineLoop> loop, std::shared_ptr<std::promise<void>> started) {
  base::Bytes block;
  started->set_value();
  base::Status read = base::ok();
  while (read.ok()) read = co_await loop->ReadFromStackBatch(block);
  base::Status write = co_await loop->WriteToStack(base::Bytes(20, 0x45), false);
  co_return std::pair{read, write};
}

TEST(PacketTasks, ATaskSeesTheEndOfStreamWhenTheEngineStops) {
  Engine host(testSettings());
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  auto loop = host.Loop();
  ASSERT_NE(loop, nullptr);
  auto started = std::make_shared<std::promise<void>>();
  auto begun = started->get_future();
  auto result = asio::co_spawn(loop->Executor(), readUntilTheEnd(loop, started), asio::use_future);
  begun.wait();
  host.Stop();
  auto [read, write] = result.get();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().Is(netstack::errEOF()));
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(write.error().Is(netstack::errEOF()));
}

// The packets the stack sends back within about a second, stopping once `enough` says so.
std::vector<base::Bytes> packetsBack(Engine& host,
                                     const std::function<bool(const std::vector<base::Bytes>&)>& enough) {
  std::vector<base::Bytes> out;
  base::Bytes block;
  for (int round = 0; round < 400 && !enough(out); ++round) {
    host.ReadFromStackBatch(block);  // waits at most the batch wait
    for (size_t off = 0; off + 2 <= block.size();) {
      const size_t len = static_cast<size_t>(block[off] << 8 | block[off + 1]);
      out.emplace_back(block.begin() + static_cast<std::ptrdiff_t>(off + 2),
                       block.begin() + static_cast<std::ptrdiff_t>(off + 2 + len));
      off += 2 + len;
    }
  }
  return out;
}

TEST(EngineFlows, IPv6IsRefusedAtItsFirstPacketAndDnsStillIntercepted) {
  namespace nt = netstack::testing;
  Engine host(testSettings());
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  const auto app = asio::ip::make_address("fd00::2");
  const auto dst = asio::ip::make_address("2001:db8::9");
  auto firstBack = [&](const base::Bytes& packet) {
    EXPECT_OK(host.WriteToStack(packet));
    auto back = packetsBack(host, [](const auto& got) { return !got.empty(); });
    return back.empty() ? nt::Parsed{} : nt::parse(back.front());
  };

  // A SYN gets a reset from the address it was sent to, acknowledging the SYN: no handshake.
  auto rst = firstBack(nt::tcpPacket(app, 40000, dst, 443, 5000, 0, nt::SYN, 65535));
  ASSERT_TRUE(rst.valid);
  EXPECT_EQ(rst.flags & (nt::RST | nt::ACK), nt::RST | nt::ACK);
  EXPECT_EQ(rst.src, dst);
  EXPECT_EQ(rst.dport, 40000);
  EXPECT_EQ(rst.ack, 5001u);

  // A datagram to another port than 53 gets "port unreachable" quoting it, and is counted.
  auto unreach = firstBack(nt::udpPacket(app, 40001, dst, 123, nt::bytesOf("ntp?")));
  ASSERT_TRUE(unreach.valid);
  EXPECT_EQ(unreach.proto, 58);  // ICMPv6
  EXPECT_EQ(unreach.src, dst);
  EXPECT_EQ(host.counters().udp_rejected.load(), 1u);

  // An AAAA query over IPv6 is answered by the engine itself.
  const base::Bytes aaaa = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                            1, 'a', 4, 't', 'e', 's', 't', 0, 0, 28, 0, 1};
  auto answer = firstBack(nt::udpPacket(app, 40002, dst, 53, aaaa));
  ASSERT_TRUE(answer.valid);
  EXPECT_EQ(answer.proto, 17);
  EXPECT_EQ(answer.sport, 53);
  EXPECT_EQ(host.counters().udp_rejected.load(), 1u);
  EXPECT_EQ(host.counters().tcp_started.load(), 0u);
}

TEST(EngineFlows, DnsFlowsBeyondTheCapGetServerFailureAtOnce) {
  namespace nt = netstack::testing;
  EngineSettings s = testSettings();
  s.dnsFlowsMax = 2;
  Engine host(s);
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  const auto app = asio::ip::make_address("10.0.0.2");
  const auto dns = asio::ip::make_address("10.0.0.53");
  // AAAA queries are answered by the engine itself; each source port is a flow of its own, and
  // the first two stay open waiting for more queries.
  std::vector<uint8_t> rcodes;
  for (uint16_t i = 0; i < 3; ++i) {
    const base::Bytes aaaa = {0x20, static_cast<uint8_t>(i), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                              1, 'a', 4, 't', 'e', 's', 't', 0, 0, 28, 0, 1};
    ASSERT_OK(
        host.WriteToStack(nt::udpPacket(app, static_cast<uint16_t>(41000 + i), dns, 53, aaaa)));
    auto back = packetsBack(host, [](const auto& got) { return !got.empty(); });
    ASSERT_EQ(back.size(), 1u);
    auto p = nt::parse(back.front());
    ASSERT_TRUE(p.valid);
    ASSERT_GE(p.payload.size(), 12u);
    EXPECT_EQ(p.payload[1], i);  // the query's own id
    rcodes.push_back(p.payload[3] & 0x0f);
  }
  EXPECT_EQ(rcodes, (std::vector<uint8_t>{0, 0, 2}));
  EXPECT_EQ(host.counters().dns_errors.load(), 1u);
}

TEST(EngineFlows, WhatTheStackSendsFitsTheSessionsMtu) {
  namespace nt = netstack::testing;
  for (int mtu : {1280, 1400, 1500}) {
    SCOPED_TRACE(mtu);
    Engine host(testSettings());
    host.SetMTU(mtu);
    ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
    const auto app = asio::ip::make_address("10.0.0.2");
    const auto dst = asio::ip::make_address("10.0.0.9");
    // A machine behind the client offers the MSS of its own 1500-byte link.
    nt::TcpOptions opts;
    opts.mss = 1460;
    ASSERT_OK(
        host.WriteToStack(nt::tcpPacket(app, 40000, dst, 80, 1000, 0, nt::SYN, 65535, {}, opts)));
    auto back = packetsBack(host, [](const auto& got) { return !got.empty(); });
    ASSERT_FALSE(back.empty());
    auto synAck = nt::parse(back.front());
    ASSERT_TRUE(synAck.valid);
    ASSERT_TRUE(synAck.opts.mss.has_value());
    EXPECT_EQ(*synAck.opts.mss, mtu - 40);
  }
}

// A dialer whose dials never end and do not heed the engine's context.
class StuckDialer : public FlowDialer {
 public:
  asio::awaitable<base::Result<std::unique_ptr<ProxyStream>>> Dial(EngineContext&, uint8_t,
                                                                   const Destination&) override {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    std::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return base::Error("gave up");
  }
};

TEST(EngineFlows, AFlowWaitingForItsDialHoldsAtMost64KiBAndCountsTheRest) {
  namespace nt = netstack::testing;
  EngineSettings s = testSettings();
  s.stopWait = 100ms;
  s.dialer = [](const DialerSetup&) { return std::make_unique<StuckDialer>(); };
  Engine host(s);
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  const auto app = asio::ip::make_address("10.0.0.2");
  const auto dst = asio::ip::make_address("10.0.0.9");
  for (int i = 0; i < 100; ++i) {
    ASSERT_OK(host.WriteToStack(nt::udpPacket(app, 40000, dst, 9999, nt::Bytes(1000, 0x33))));
  }
  for (int i = 0; i < 200 && host.Stats().find("\"in_queue\":0,") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // The dial never ends: the stop abandons the flow, whose closing counts what it dropped.
  host.Stop();
  EXPECT_EQ(host.counters().udp_started.load(), 1u);
  EXPECT_EQ(host.counters().udp_dropped.load(), 100u - 65536u / 1000u);
}

asio::awaitable<void> holdTheLoop(std::shared_ptr<session::EngineLoop> loop,
                                  std::shared_ptr<std::promise<void>> started) {
  asio::steady_timer forever(loop->Executor(), std::chrono::hours(1));
  started->set_value();
  std::error_code ec;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

TEST(EngineStop, TasksLeftAfterTheLimitEndWithTheStopAndReleaseTheEngine) {
  namespace nt = netstack::testing;
  EngineSettings s = testSettings();
  s.stopWait = 100ms;
  s.dialer = [](const DialerSetup&) { return std::make_unique<StuckDialer>(); };
  Engine host(s);
  ASSERT_OK(host.Start(connectRecord("192.0.2.1", 443, kUuid, kKey, "01", "")));
  // A UDP flow stuck in its dial, and a packet task that outlives the stop while holding the
  // engine.
  ASSERT_OK(host.WriteToStack(nt::udpPacket(asio::ip::make_address("10.0.0.2"), 40000,
                                            asio::ip::make_address("10.0.0.9"), 9999,
                                            nt::bytesOf("hello"))));
  for (int i = 0; i < 200 && host.counters().udp_started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(host.counters().udp_started.load(), 1u);
  std::weak_ptr<session::EngineLoop> watched;
  {
    auto loop = host.Loop();
    ASSERT_NE(loop, nullptr);
    watched = loop;
    auto started = std::make_shared<std::promise<void>>();
    auto begun = started->get_future();
    asio::co_spawn(loop->Executor(), holdTheLoop(loop, started), asio::detached);
    begun.wait();
  }
  host.Stop();
  // Both tasks were ended by the stop, the flow's closing steps included, and nothing holds the
  // engine any more.
  EXPECT_EQ(host.counters().udp_closed.load(), 1u);
  EXPECT_EQ(host.counters().udp_active.load(), 0);
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(host.IsRunning());
}

}  // namespace
}  // namespace vlessmini
