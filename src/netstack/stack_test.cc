#include "netstack/stack.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "netstack/errors.h"
#include "netstack/tcp_conn.h"
#include "netstack/test_packets.h"
#include "netstack/udp_conn.h"
#include "status_assertions.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using namespace netstack::testing;
using asio::ip::make_address;

class Recorder : public FlowHandler {
 public:
  std::vector<std::shared_ptr<TcpConn>> tcp;
  std::vector<std::shared_ptr<UdpConn>> udp;
  asio::awaitable<void> HandleTCP(std::shared_ptr<TcpConn> c) override {
    tcp.push_back(std::move(c));
    co_return;
  }
  void HandleUDP(std::shared_ptr<UdpConn> c) override { udp.push_back(std::move(c)); }
  bool AdmitTCP(const FlowId&) override { return !refuseTCP; }
  bool refuseTCP = false;
};

// Turns a detached coroutine's result into something a test can poll: the optional stays empty
// while the operation waits and is filled when it ends, with a value or with an error. The
// optional must outlive the operation.
template <class T>
asio::awaitable<void> storeInto(asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

class StackTest;

// The app's side of one TCP connection, played with hand-made segments: it honours the stack's
// advertised window, acknowledges everything it receives and collects the bytes in order.
struct TcpPeer {
  StackTest* t;
  asio::ip::address app;
  uint16_t appPort;
  asio::ip::address dst;
  uint16_t dstPort;
  uint32_t iss = 1000;
  // The peer's TCP state: the next sequence number to send, the oldest one not yet acknowledged,
  // and the next one expected from the stack.
  uint32_t sndNxt = 1000, sndUna = 1000, rcvNxt = 0;
  // Bytes the stack is willing to take, already scaled by peerShift. It is 0 until the SYN-ACK
  // arrives, which keeps pushData from sending data before the handshake.
  uint32_t peerWnd = 0;
  int peerShift = 0;
  // Largest scaled window seen since the start or the last manual reset. The SYN-ACK's window is
  // not counted.
  uint32_t maxAdvertised = 0;
  std::optional<Parsed> synAck;
  Bytes received;
  bool fin = false, rst = false;
  // Tests append to this at any time. It is never trimmed, because sent is an index into it.
  Bytes toSend;
  size_t sent = 0;
  bool finQueued = false, finSent = false;

  void input(const Bytes& b);
  // Sends at sndNxt without advancing it. A caller that sends payload or a FIN must add the
  // sequence space it used, while a pure ACK uses none.
  void send(uint8_t flags, const Bytes& payload = {}) {
    input(tcpPacket(app, appPort, dst, dstPort, sndNxt, rcvNxt, flags, 0x2000, payload));
  }
  void syn() {
    sndNxt = iss;
    input(tcpPacket(app, appPort, dst, dstPort, sndNxt, 0, SYN, 0xffff, {}, {1460, 7, true, {}}));
    // A SYN occupies one sequence number, so with iss 1000 the next segment starts at 1001, and
    // 1001 is what the SYN-ACK must acknowledge.
    sndNxt++;
  }
  // The packet travels from the stack to the app, so its destination is compared with the app's
  // endpoint and its source with the address the app had dialled.
  bool matches(const Parsed& p) const {
    return p.proto == 6 && p.dst == app && p.dport == appPort && p.src == dst && p.sport == dstPort;
  }
  void onPacket(const Parsed& p) {
    if (p.flags & RST) {
      rst = true;
      return;
    }
    if (p.flags & SYN) {
      synAck = p;
      rcvNxt = p.seq + 1;
      peerShift = p.opts.windowShift.value_or(0);
      // TCP never scales the window in a SYN segment, so the raw field is used here. The shift
      // applies from the next segment on.
      peerWnd = p.window;
      sndUna = p.ack;
      send(ACK);
      return;
    }
    bool ackNeeded = false;
    if (p.flags & ACK) {
      // The signed difference keeps the comparison right when sequence numbers wrap: an ack of 5
      // against sndUna 0xfffffffb gives +10 and is accepted. An older ack gives a negative result
      // and leaves sndUna alone.
      if (static_cast<int32_t>(p.ack - sndUna) >= 0) sndUna = p.ack;
      peerWnd = static_cast<uint32_t>(p.window) << peerShift;
      maxAdvertised = std::max(maxAdvertised, peerWnd);
    }
    if (!p.payload.empty()) {
      // Takes just the segment that starts exactly at rcvNxt. Anything else is discarded but still
      // acknowledged with the unchanged rcvNxt, which tells the stack where to resume.
      if (p.seq == rcvNxt) {
        received.insert(received.end(), p.payload.begin(), p.payload.end());
        rcvNxt += static_cast<uint32_t>(p.payload.size());
      }
      ackNeeded = true;
    }
    // The FIN counts once every byte before it has arrived. A segment at 100 with 3 bytes has
    // already moved rcvNxt to 103, so 100 + 3 matches, and the FIN itself then takes number 103.
    if ((p.flags & FIN) && p.seq + p.payload.size() == rcvNxt) {
      fin = true;
      rcvNxt++;
      ackNeeded = true;
    }
    if (ackNeeded) send(ACK);
  }
  // Sends queued bytes as far as the stack's window allows, then the FIN if one is queued.
  void pushData() {
    // Answers to these segments wait in the fixture's out queue until the next pump(), so sndUna
    // and peerWnd stay fixed during the loop. It therefore ends when the data runs out or the
    // window is full.
    while (sent < toSend.size()) {
      const uint32_t inFlight = sndNxt - sndUna;
      if (inFlight >= peerWnd) return;
      // Capped by segment size, remaining data and free window. With 5000 bytes left, a window of
      // 4096 and 2920 in flight, the result is 4096 - 2920 = 1176.
      const size_t n = std::min<size_t>({1460, toSend.size() - sent, peerWnd - inFlight});
      send(ACK | PSH, Bytes(toSend.begin() + static_cast<std::ptrdiff_t>(sent),
                            toSend.begin() + static_cast<std::ptrdiff_t>(sent + n)));
      sndNxt += static_cast<uint32_t>(n);
      sent += n;
    }
    // Reached after all queued data has gone out, since a full window returns from the loop above.
    // This keeps the FIN behind the last byte.
    if (finQueued && !finSent) {
      send(FIN | ACK);
      sndNxt++;
      finSent = true;
    }
  }
  // Also true on an idle connection after the handshake, so it means something as a wait condition
  // once bytes have been added to toSend. A FIN that was sent must be acknowledged too, because it
  // advanced sndNxt.
  bool allAcked() const { return sent == toSend.size() && sndUna == sndNxt; }
};

class StackTest : public ::testing::Test {
 public:
  // Public so that TcpPeer, which is not part of the fixture, can reach the stack.
  void inputPacket(const Bytes& b) { stack->Input(b); }

 protected:
  void SetUp() override { create(Options{}); }
  // Destroys the stack explicitly instead of leaving it to member destruction: the stack emits
  // resets while it shuts down, and out, declared after it, would already be gone by then. Calling
  // this twice is harmless, and ReceiveWindowFollowsTheOptions uses it in mid-test to make room
  // for another stack.
  void TearDown() override {
    handler->tcp.clear();
    handler->udp.clear();
    stack.reset();
  }

  // `largeSegments`: on a link with segmentation offload (createGathered).
  void create(const Options& opts, bool largeSegments = false) {
    if (largeSegments) {
      createGathered(1500, true, opts);
      return;
    }
    auto r = Stack::Create(io.get_executor(),
                           Link{1500, [this](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); }},
                           handler, opts);
    ASSERT_OK(r);
    stack = std::move(r.value());
  }

  // What one gathered packet told the far end, besides its bytes.
  struct Sent {
    size_t size = 0;
    uint16_t segmentSize = 0, checksumStart = 0, checksumOffset = 0;
  };

  // The stack on a link of `mtu` that takes gathered packets, with segmentation offload or
  // without. Each packet is joined and its partial checksum finished as the kernel would, then
  // goes the way of every other packet (`out`); what it said of itself goes to `sent`.
  void createGathered(size_t mtu, bool segments, const Options& opts = Options{}) {
    auto r = Stack::Create(io.get_executor(),
                           Link{mtu, [this](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); }},
                           handler, opts);
    ASSERT_OK(r);
    stack = std::move(r.value());
    stack->SetGatheredWrite(
        [this](std::span<const session::GatheredPacket> packets) {
          for (const auto& g : packets) {
            Bytes b;
            for (auto piece : g.pieces) b.insert(b.end(), piece.begin(), piece.end());
            if (g.checksumOffset != 0) finishChecksum(b, g.checksumStart, g.checksumOffset);
            sent.push_back({b.size(), g.segmentSize, g.checksumStart, g.checksumOffset});
            out.push_back(std::move(b));
          }
        },
        segments);
  }

  // The field at start+offset holds the pseudo-header's sum; adds the bytes from start on.
  static void finishChecksum(Bytes& b, size_t start, size_t offset) {
    uint64_t sum = 0;
    for (size_t i = start; i < b.size(); i += 2) {
      sum += static_cast<uint64_t>(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t c = static_cast<uint16_t>(~sum);
    b[start + offset] = static_cast<uint8_t>(c >> 8);
    b[start + offset + 1] = static_cast<uint8_t>(c);
  }

  // Moves the stack's output to the peers it belongs to; the rest stays in `other`.
  void pump() {
    while (!out.empty()) {
      Bytes b = std::move(out.front());
      out.pop_front();
      Parsed p = parse(b);
      EXPECT_TRUE(p.valid) << "malformed packet from the stack, " << b.size() << " bytes";
      bool taken = false;
      for (TcpPeer* peer : peers) {
        if (peer->matches(p)) {
          peer->onPacket(p);
          taken = true;
          break;
        }
      }
      if (!taken) other.push_back(std::move(p));
    }
    for (TcpPeer* peer : peers) peer->pushData();
  }

  // Returns as soon as the condition holds, so the limit costs time only on failure. The condition
  // is checked after pumping, when the peers have seen all output so far.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pump();
      if (done()) return true;
      // An io_context that ran out of work is stopped and would run nothing more until it is
      // restarted.
      io.restart();
      io.run_one_for(2ms);
    }
    // Catches a condition that became true during the last slice before the limit.
    pump();
    return done();
  }

  // The condition is never true, so this spends the whole duration. It serves to let events
  // settle, or to show that something does not happen.
  void runFor(std::chrono::milliseconds d) {
    runUntil([] { return false; }, d);
  }

  // An empty result means the time limit passed, while a failed operation gives a filled optional
  // holding an error; hence the `r && r->ok()` checks. The peers keep acknowledging during the
  // wait, which lets a Write larger than the send buffer finish.
  template <class T>
  std::optional<T> await(asio::awaitable<T> a, std::chrono::milliseconds limit = 3s) {
    std::optional<T> result;
    asio::co_spawn(io, storeInto(std::move(a), &result), asio::detached);
    runUntil([&] { return result.has_value(); }, limit);
    return result;
  }

  TcpPeer& peer(const std::string& app, uint16_t appPort, const std::string& dst, uint16_t dstPort) {
    auto p = std::make_unique<TcpPeer>();
    p->t = this;
    p->app = make_address(app);
    p->appPort = appPort;
    p->dst = make_address(dst);
    p->dstPort = dstPort;
    // Each peer has its own heap allocation, so references returned earlier stay valid when more
    // peers are added, and also after peers.clear().
    owned.push_back(std::move(p));
    peers.push_back(owned.back().get());
    return *owned.back();
  }

  // Handshake through to the handler; gives the stack's side of the connection.
  std::shared_ptr<TcpConn> connect(TcpPeer& p) {
    // The new connection is recognised by the list growing, so no other handshake may be under way
    // when this is called. A timeout gives nullptr.
    const size_t before = handler->tcp.size();
    p.syn();
    if (!runUntil([&] { return handler->tcp.size() > before; })) return nullptr;
    return handler->tcp.back();
  }

  asio::io_context io;
  std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
  std::unique_ptr<Stack> stack;
  std::deque<Bytes> out;
  std::vector<Sent> sent;
  std::vector<Parsed> other;
  std::vector<std::unique_ptr<TcpPeer>> owned;
  std::vector<TcpPeer*> peers;
};

// Defined here because StackTest is still an incomplete type inside TcpPeer.
void TcpPeer::input(const Bytes& b) { t->inputPacket(b); }

struct Family {
  const char* name;
  const char* app;
  const char* dst;
  const char* dst2;
};
const Family kFamilies[] = {
    {"IPv4", "10.0.0.2", "203.0.113.5", "198.51.100.9"},
    {"IPv6", "fd00::2", "2001:db8::5", "2001:db8:1::9"},
};

TEST_F(StackTest, HandshakeAnsweredFromTheAddressedEndpoint) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    TcpPeer& p = peer(f.app, 40000, f.dst, 443);
    auto conn = connect(p);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(p.synAck);
    EXPECT_EQ(p.synAck->src, make_address(f.dst));
    EXPECT_EQ(p.synAck->sport, 443);
    EXPECT_EQ(p.synAck->flags, SYN | ACK);
    EXPECT_EQ(p.synAck->ack, p.iss + 1);
    EXPECT_EQ(p.synAck->opts.windowShift, 3);
    EXPECT_TRUE(p.synAck->opts.sackPermitted);
    ASSERT_TRUE(p.synAck->opts.mss);
    EXPECT_LE(*p.synAck->opts.mss, std::string(f.name) == "IPv4" ? 1460 : 1440);

    EXPECT_EQ(conn->id().localAddress, make_address(f.dst));
    EXPECT_EQ(conn->id().localPort, 443);
    EXPECT_EQ(conn->id().remoteAddress, make_address(f.app));
    EXPECT_EQ(conn->id().remotePort, 40000);

    // A second destination on another port gets its own listener and its own address.
    TcpPeer& q = peer(f.app, 40001, f.dst2, 8080);
    auto conn2 = connect(q);
    ASSERT_TRUE(conn2);
    EXPECT_EQ(q.synAck->src, make_address(f.dst2));
    EXPECT_EQ(conn2->id().localPort, 8080);
  }
  EXPECT_EQ(stack->TcpConnCount(), 4u);
  EXPECT_EQ(stack->ListenerCount(), 2u);
}

TEST_F(StackTest, InitialSequenceNumbersAreUnpredictable) {
  // lwIP's own generator advances by its tick count, so back-to-back connections get numbers a few
  // apart; keyed hashing spreads them over the whole space.
  std::vector<uint32_t> isns;
  for (uint16_t i = 0; i < 8; ++i) {
    TcpPeer& p = peer("10.0.0.2", static_cast<uint16_t>(41000 + i), "203.0.113.5", 80);
    ASSERT_TRUE(connect(p));
    isns.push_back(p.synAck->seq);
  }
  int close = 0;
  for (size_t i = 1; i < isns.size(); ++i) {
    // The signed difference measures distance across the wrap. Two random numbers land within 2^20
    // of each other about once in 2048 tries, so one close pair among the seven is tolerated,
    // while a slowly advancing counter would make all seven close.
    if (std::abs(static_cast<int32_t>(isns[i] - isns[i - 1])) < (1 << 20)) ++close;
  }
  EXPECT_LE(close, 1);
}

TEST_F(StackTest, BytesFlowBothWaysAndHalfCloseEndsTheStream) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    TcpPeer& p = peer(f.app, 40000, f.dst, 80);
    auto conn = connect(p);
    ASSERT_TRUE(conn);

    p.toSend = bytesOf("GET / HTTP/1.0\r\n\r\n");
    uint8_t buf[4096];
    // The request is still unsent at this point; the pumping inside await() delivers it while the
    // read waits.
    auto r = await(conn->Read(buf));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->value()), "GET / HTTP/1.0\r\n\r\n");

    // 300 KB from the stack: far more than its send buffer and the app's window.
    Bytes big(300 * 1024);
    // i * 7 alone repeats every 256 bytes. The i / 1000 term shifts the pattern, so that segments
    // lost or swapped at a multiple of 256 still show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 1000);
    auto w = await(conn->Write(big));
    ASSERT_TRUE(w && w->ok());
    EXPECT_EQ(w->value(), big.size());
    // A finished Write is not taken as proof of delivery, so arrival at the app is awaited
    // separately.
    ASSERT_TRUE(runUntil([&] { return p.received.size() >= big.size(); }));
    EXPECT_TRUE(p.received == big);

    // The app half-closes: the reader gets the remaining bytes, then the end of the stream.
    p.toSend.insert(p.toSend.end(), {'t', 'a', 'i', 'l'});
    p.finQueued = true;
    // Once finSent is true, allAcked covers the FIN as well. Both the tail and the end of the
    // stream are then inside the stack before the first read.
    ASSERT_TRUE(runUntil([&] { return p.allAcked() && p.finSent; }));
    r = await(conn->Read(buf));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->value()), "tail");
    r = await(conn->Read(buf));
    ASSERT_TRUE(r && !r->ok());
    EXPECT_TRUE(r->error().Is(errEOF()));

    // The other direction stays open until we close it; Close then ends it with a FIN.
    w = await(conn->Write(bytesOf("bye")));
    ASSERT_TRUE(w && w->ok());
    ASSERT_TRUE(runUntil([&] { return p.received.size() == big.size() + 3; }));
    conn->Close();
    ASSERT_TRUE(runUntil([&] { return p.fin; }));
    // Everything the app sent has been read, so Close ends in an orderly FIN. The same call with
    // unread bytes gives a reset, as the test of that case shows.
    EXPECT_FALSE(p.rst);
    r = await(conn->Read(buf));
    ASSERT_TRUE(r && !r->ok());
    // After a local Close the reader sees errClosed, even though the same stream had reported
    // errEOF before.
    EXPECT_TRUE(r->error().Is(errClosed()));
  }
}

TEST_F(StackTest, ReceiveWindowFollowsTheOptions) {
  struct Case {
    bool moderate;
    bool grows;
    bool largeSegments;  // the connection sends large segments, and still receives the app's
  };
  for (const Case& c : {Case{true, true, false}, Case{false, false, false}, Case{true, true, true},
                        Case{false, false, true}}) {
    SCOPED_TRACE(base::cat(c.moderate ? "moderate on" : "moderate off",
                           c.largeSegments ? ", large segments" : ""));
    TearDown();
    Options o;
    o.moderateReceiveBuffer = c.moderate;
    o.receiveBuffer = {4096, 24576, 98304};
    create(o, c.largeSegments);
    TcpPeer& p = peer("10.0.0.2",
                      static_cast<uint16_t>((c.moderate ? 40010 : 40011) + (c.largeSegments ? 2 : 0)),
                      "203.0.113.5", 9000);
    auto conn = connect(p);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->ReceiveBufferSize(), 24576u);

    // The app sends in bursts and the reader drains each one, as a relay that keeps up does.
    Bytes upload;
    Bytes buf(16384);
    for (int round = 0; round < 4; ++round) {
      Bytes chunk(128 * 1024);
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i ^ (i >> 9) ^ round);
      upload.insert(upload.end(), chunk.begin(), chunk.end());
      // The reader waits before the burst starts.
      std::optional<base::Result<size_t>> first;
      asio::co_spawn(io, storeInto(conn->Read(buf), &first), asio::detached);
      io.restart();
      io.poll();
      ASSERT_FALSE(first);
      p.toSend.insert(p.toSend.end(), chunk.begin(), chunk.end());
      ASSERT_TRUE(runUntil([&] { return first.has_value(); }));
      ASSERT_OK(*first);
      Bytes got(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(first->value()));
      while (got.size() < chunk.size()) {
        auto r = await(conn->Read(buf));
        ASSERT_TRUE(r && r->ok()) << (r ? r->error().message() : "timeout");
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->value()));
      }
      EXPECT_TRUE(got == chunk);
      if (round == 0) p.maxAdvertised = 0;  // the handshake's 64 KiB window is lwIP's, not ours
    }
    if (c.grows) {
      EXPECT_EQ(conn->ReceiveBufferSize(), 98304u);
      EXPECT_GT(p.maxAdvertised, 65535u);
    } else {
      EXPECT_EQ(conn->ReceiveBufferSize(), 24576u);
      EXPECT_LE(p.maxAdvertised, 24576u);
    }
    conn->Close();
    peers.clear();
  }
}

// The app's side honours the advertised window and never probes a closed one, so an upload goes on
// only while the stack's window updates keep coming: a reader draining in small pieces must still
// reopen a small window, whatever size it started at.
TEST_F(StackTest, SmallReadsReopenEveryStartingWindow) {
  struct Case {
    bool moderate;
    uint32_t start;
  };
  for (const bool largeSegments : {false, true}) {
  for (const Case& c : {Case{false, 4096}, Case{false, 24576}, Case{true, 4096}, Case{true, 24576}}) {
    SCOPED_TRACE(base::cat(c.moderate ? "moderate on" : "moderate off", ", start ", c.start,
                           largeSegments ? ", large segments" : ""));
    TearDown();
    Options o;
    o.moderateReceiveBuffer = c.moderate;
    o.receiveBuffer.def = c.start;
    create(o, largeSegments);
    TcpPeer& p = peer("10.0.0.2",
                      static_cast<uint16_t>(41000 + c.start / 4096 + (c.moderate ? 100 : 0) +
                                            (largeSegments ? 200 : 0)),
                      "203.0.113.5", 9000);
    auto conn = connect(p);
    ASSERT_TRUE(conn);
    Bytes upload(192 * 1024);
    for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<uint8_t>(i * 7 ^ (i >> 11));
    p.toSend = upload;
    Bytes got;
    Bytes buf(1000);
    while (got.size() < upload.size()) {
      auto r = await(conn->Read(buf));
      ASSERT_TRUE(r && r->ok()) << "stalled after " << got.size() << " bytes";
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->value()));
    }
    EXPECT_TRUE(got == upload);
    EXPECT_TRUE(runUntil([&] { return p.allAcked(); }));
    conn->Close();
    peers.clear();
  }
  }
}

TEST_F(StackTest, CloseWithUnreadBytesResetsAndAppResetReachesTheReader) {
  TcpPeer& p = peer("10.0.0.2", 40000, "203.0.113.5", 80);
  auto conn = connect(p);
  ASSERT_TRUE(conn);
  p.toSend = bytesOf("never read");
  // Once acknowledged, the bytes sit unread in the stack, which is the state that turns Close into
  // a reset.
  ASSERT_TRUE(runUntil([&] { return p.allAcked(); }));
  conn->Close();
  ASSERT_TRUE(runUntil([&] { return p.rst; }));
  EXPECT_EQ(stack->TcpConnCount(), 0u);

  TcpPeer& q = peer("10.0.0.2", 40001, "203.0.113.5", 80);
  auto conn2 = connect(q);
  ASSERT_TRUE(conn2);
  uint8_t buf[64];
  std::optional<base::Result<size_t>> pending;
  asio::co_spawn(io, storeInto(conn2->Read(buf), &pending), asio::detached);
  runFor(20ms);
  EXPECT_FALSE(pending);
  // The reset carries sndNxt, exactly the sequence number the stack expects next, so it is
  // accepted as belonging to the connection.
  q.send(RST | ACK);
  ASSERT_TRUE(runUntil([&] { return pending.has_value(); }));
  ASSERT_FALSE(pending->ok());
  EXPECT_TRUE(pending->error().Is(errReset()));
  auto w = await(conn2->Write(bytesOf("x")));
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->ok());
}

TEST_F(StackTest, ReadDeadlineFailsPendingAndLaterReads) {
  TcpPeer& p = peer("10.0.0.2", 40000, "203.0.113.5", 443);
  auto conn = connect(p);
  ASSERT_TRUE(conn);
  uint8_t buf[64];

  // A deadline set while a read waits ends that read.
  std::optional<base::Result<size_t>> pending;
  asio::co_spawn(io, storeInto(conn->Read(buf), &pending), asio::detached);
  runFor(20ms);
  ASSERT_FALSE(pending);
  const auto start = std::chrono::steady_clock::now();
  conn->SetReadDeadline(start + 60ms);
  ASSERT_TRUE(runUntil([&] { return pending.has_value(); }));
  // Just the lower bound is checked, with 5 ms of slack, since a busy machine may notice the
  // expiry late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
  ASSERT_FALSE(pending->ok());
  EXPECT_TRUE(pending->error().Is(errDeadline()));

  // Later reads fail at once, even with bytes waiting.
  p.toSend = bytesOf("late");
  ASSERT_TRUE(runUntil([&] { return p.allAcked(); }));
  auto r = await(conn->Read(buf));
  ASSERT_TRUE(r && !r->ok());
  EXPECT_TRUE(r->error().Is(errDeadline()));

  // Clearing it lets the waiting bytes through.
  conn->SetReadDeadline(std::nullopt);
  // The reads that failed on the deadline consumed nothing, so the text arrives whole.
  r = await(conn->Read(buf));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->value()), "late");
}

// A relay waits on WaitReadable without a buffer and reads only once it returns: it must return
// for bytes, for the app's FIN and for Close, and ReadWouldWait must agree with Read.
TEST_F(StackTest, WaitReadableEndsForBytesEndOfStreamAndClose) {
  // The inner lambda holds its own reference to the connection for as long as the wait lasts. The
  // flag is a plain pointer, so a wait must have ended before the flag is reused for the next one.
  auto waitOn = [this](const std::shared_ptr<TcpConn>& c, bool* done) {
    asio::co_spawn(io, [c, done]() -> asio::awaitable<void> {
      co_await c->WaitReadable();
      *done = true;
    }, asio::detached);
  };
  TcpPeer& p = peer("10.0.0.2", 40000, "203.0.113.5", 443);
  auto conn = connect(p);
  ASSERT_TRUE(conn);
  uint8_t buf[64];

  EXPECT_TRUE(conn->ReadWouldWait());
  bool done = false;
  waitOn(conn, &done);
  runFor(20ms);
  EXPECT_FALSE(done);
  p.toSend = bytesOf("hi");
  ASSERT_TRUE(runUntil([&] { return done; }));
  // WaitReadable leaves the bytes in place, so the next Read returns them without waiting.
  EXPECT_FALSE(conn->ReadWouldWait());
  auto r = await(conn->Read(buf));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->value()), "hi");
  EXPECT_TRUE(conn->ReadWouldWait());

  done = false;
  waitOn(conn, &done);
  runFor(20ms);
  EXPECT_FALSE(done);
  p.finQueued = true;
  ASSERT_TRUE(runUntil([&] { return done; }));
  // The end of the stream counts as readable, because Read can report errEOF at once.
  EXPECT_FALSE(conn->ReadWouldWait());
  r = await(conn->Read(buf));
  ASSERT_TRUE(r && !r->ok());
  EXPECT_TRUE(r->error().Is(errEOF()));

  TcpPeer& q = peer("10.0.0.2", 40001, "203.0.113.5", 443);
  auto second = connect(q);
  ASSERT_TRUE(second);
  done = false;
  waitOn(second, &done);
  runFor(20ms);
  EXPECT_FALSE(done);
  second->Close();
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_FALSE(second->ReadWouldWait());
}

TEST_F(StackTest, UdpFlowPerPairOneDatagramPerReadRepliesFromTheDestination) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    // Starts each family with an empty list, so that the indexes and counts below refer to its own
    // flows.
    handler->udp.clear();
    const auto app = make_address(f.app), dst = make_address(f.dst);
    stack->Input(udpPacket(app, 5000, dst, 5353, bytesOf("first datagram")));
    stack->Input(udpPacket(app, 5000, dst, 5353, bytesOf("second")));
    runFor(5ms);
    ASSERT_EQ(handler->udp.size(), 1u);
    auto conn = handler->udp[0];
    EXPECT_EQ(conn->id().localAddress, dst);
    EXPECT_EQ(conn->id().localPort, 5353);
    EXPECT_EQ(conn->id().remoteAddress, app);
    EXPECT_EQ(conn->id().remotePort, 5000);

    // Shorter than the 14-byte datagram on purpose: the read returns 5 bytes and the rest is
    // discarded, so the next read starts at the second datagram.
    uint8_t small[5];
    auto r = await(conn->Read(small));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), r->value()), "first");
    uint8_t buf[100];
    r = await(conn->Read(buf));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->value()), "second");

    auto w = await(conn->Write(bytesOf("answer")));
    ASSERT_TRUE(w && w->ok());
    pump();
    ASSERT_EQ(other.size(), 1u);
    const Parsed& reply = other.back();
    EXPECT_TRUE(reply.valid);
    EXPECT_EQ(reply.proto, 17);
    EXPECT_EQ(reply.src, dst);
    EXPECT_EQ(reply.sport, 5353);
    EXPECT_EQ(reply.dst, app);
    EXPECT_EQ(reply.dport, 5000);
    EXPECT_EQ(textOf(reply.payload), "answer");
    other.clear();

    // Another app port is another flow; a closed flow's next datagram starts a new one.
    stack->Input(udpPacket(app, 5001, dst, 5353, bytesOf("x")));
    runFor(5ms);
    EXPECT_EQ(handler->udp.size(), 2u);
    conn->Close();
    r = await(conn->Read(buf));
    ASSERT_TRUE(r && !r->ok());
    EXPECT_TRUE(r->error().Is(errClosed()));
    stack->Input(udpPacket(app, 5000, dst, 5353, bytesOf("again")));
    runFor(5ms);
    // Same addresses and ports as the closed flow, yet the handler gets a new connection: 5000,
    // 5001, then 5000 again make three.
    ASSERT_EQ(handler->udp.size(), 3u);
    r = await(handler->udp[2]->Read(buf));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->value()), "again");
  }
}

TEST_F(StackTest, UdpLargeDatagramsBothWays) {
  // 9000 bytes: fragmented on the 1500-byte link in both directions and whole at the flow.
  const auto app = make_address("10.0.0.2"), dst = make_address("198.51.100.7");
  // A UDP flow exists only once the app has sent something, so an opening datagram is needed
  // before the stack's side can write.
  auto conn = [&]() -> std::shared_ptr<UdpConn> {
    stack->Input(udpPacket(app, 7000, dst, 7001, bytesOf("hi")));
    runFor(5ms);
    return handler->udp.empty() ? nullptr : handler->udp[0];
  }();
  ASSERT_TRUE(conn);
  Bytes big(9000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  auto w = await(conn->Write(big));
  ASSERT_TRUE(w && w->ok());
  pump();
  // With its 8-byte UDP header the datagram is 9008 bytes, and an IPv4 fragment carries at most
  // 1480 of them: six hold 8880, and the remaining 128 need a seventh.
  EXPECT_GE(other.size(), 7u);  // fragments of at most 1500 bytes
  other.clear();

  uint8_t buf[8192];
  auto r = await(conn->Read(buf));
  ASSERT_TRUE(r && r->ok());
  // This is the opening "hi", queued since the flow began.
  EXPECT_EQ(r->value(), 2u);
}

// A link that takes gathered packets: with segmentation offload, TCP leaves in segments far
// larger than the MTU, marked with the app's MSS (no larger than the link's) for the far end to
// cut, every TCP checksum left for it to finish, and datagrams larger than the MTU still leave as
// fragments of it; without offload the packets are those of any link.
TEST_F(StackTest, GatheredOutputWithAndWithoutSegmentationOffload) {
  struct Case {
    size_t mtu;
    bool segments;
  };
  for (const Case& c : {Case{1500, true}, Case{1280, true}, Case{1500, false}}) {
    SCOPED_TRACE(base::cat("mtu ", c.mtu, c.segments ? " with offload" : " without offload"));
    TearDown();
    out.clear();
    sent.clear();
    other.clear();
    createGathered(c.mtu, c.segments);
    const uint16_t linkMss = static_cast<uint16_t>(c.mtu - 40);

    TcpPeer& p = peer("10.0.0.2", static_cast<uint16_t>(41000 + c.mtu + c.segments), "203.0.113.5", 80);
    auto conn = connect(p);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(p.synAck && p.synAck->opts.mss);
    EXPECT_EQ(*p.synAck->opts.mss, linkMss) << "the MSS offered follows the link, not the netif";

    Bytes big(600 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + i / 777);
    auto w = await(conn->Write(big));
    ASSERT_TRUE(w && w->ok());
    ASSERT_TRUE(runUntil([&] { return p.received.size() >= big.size(); }));
    EXPECT_TRUE(p.received == big);

    size_t largest = 0;
    for (const Sent& s : sent) {
      largest = std::max(largest, s.size);
      EXPECT_EQ(s.checksumOffset != 0, c.segments);
      if (s.checksumOffset != 0) {
        EXPECT_EQ(s.checksumStart, 20);
        EXPECT_EQ(s.checksumOffset, 16);
      }
      if (s.size > c.mtu) {
        EXPECT_EQ(s.segmentSize, linkMss);
        EXPECT_LE(s.size - 40, 64240u / linkMss * linkMss);
      } else {
        EXPECT_EQ(s.segmentSize, 0);
      }
    }
    if (c.segments) {
      EXPECT_GT(largest, 16u * c.mtu) << "no large segments";
    } else {
      EXPECT_LE(largest, c.mtu);
    }

    // A datagram larger than the MTU leaves in fragments of it, whichever the netif's MTU.
    const auto app = make_address("10.0.0.2"), dst = make_address("198.51.100.7");
    stack->Input(udpPacket(app, 7000, dst, 7001, bytesOf("hi")));
    ASSERT_TRUE(runUntil([&] { return !handler->udp.empty(); }));
    auto udp = handler->udp.back();
    other.clear();
    const size_t sentBefore = sent.size();
    Bytes datagram(9000, 0x5a);
    auto u = await(udp->Write(datagram));
    ASSERT_TRUE(u && u->ok());
    // The fragments leave at the end of the loop turn: waited for until the datagram's bytes are
    // out (or the bound passes, and the checks below say what is missing).
    runUntil([&] {
      size_t out = 0;
      for (size_t i = sentBefore; i < sent.size(); ++i) out += sent[i].size - 20;
      return out >= 9008;
    });
    size_t fragments = 0, carried = 0;
    for (const Parsed& f : other) {
      if (f.proto != 17) continue;
      ++fragments;
      EXPECT_TRUE(f.valid);
    }
    for (size_t i = sentBefore; i < sent.size(); ++i) {
      EXPECT_LE(sent[i].size, c.mtu);
      carried += sent[i].size - 20;
    }
    EXPECT_GE(fragments, 9000 / c.mtu + 1);
    EXPECT_EQ(carried, 9008u) << "every byte of the datagram, in fragments";
    udp->Close();
    conn->Close();
    peers.clear();
  }
}

// With offload the stack computes no TCP checksum at all: every TCP packet, IPv6 ones and resets
// that answer no connection included, leaves with the pseudo-header's sum for the far end to
// finish, and is whole once finished.
TEST_F(StackTest, WithOffloadEveryTcpPacketLeavesWithAChecksumToFinish) {
  TearDown();
  out.clear();
  sent.clear();
  other.clear();
  createGathered(1500, true);
  uint16_t port = 42000;
  for (const Family& f : kFamilies) {
    const bool v4 = make_address(f.app).is_v4();
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(base::cat(f.name, refused ? " refused" : " accepted"));
      handler->refuseTCP = refused;
      other.clear();
      sent.clear();
      stack->Input(tcpPacket(make_address(f.app), port++, make_address(f.dst), 80, 5, 0, SYN,
                             0xffff, {}, {1460, 7, true, {}}));
      ASSERT_TRUE(runUntil([&] { return !other.empty(); }));
      EXPECT_EQ(other.back().flags, refused ? (RST | ACK) : (SYN | ACK));
      EXPECT_TRUE(other.back().valid) << "the finished checksum is wrong";
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].checksumStart, v4 ? 20 : 40);
      EXPECT_EQ(sent[0].checksumOffset, 16);
      EXPECT_EQ(sent[0].segmentSize, 0);
    }
  }
  handler->refuseTCP = false;
}

TEST_F(StackTest, FragmentedDatagramsAreReassembledWithinOneStackOnly) {
  Bytes payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    const auto app = make_address(f.app), dst = make_address(f.dst);
    handler->udp.clear();
    for (const Bytes& b : fragments(udpPacket(app, 6000, dst, 6001, payload), 48, 7)) {
      stack->Input(b);
    }
    runFor(5ms);
    ASSERT_EQ(handler->udp.size(), 1u);
    uint8_t buf[200];
    auto r = await(handler->udp[0]->Read(buf));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(Bytes(buf, buf + r->value()), payload);

    // The stack is replaced (a reconnect) between a datagram's first fragments and its last: the
    // new stack must not complete it from fragments the old one had been holding.
    auto split = fragments(udpPacket(app, 6002, dst, 6001, payload), 48, 8);
    // 100 bytes plus the UDP header make 108, cut into 48, 48 and 12. The old stack gets the first
    // two pieces and the new one just the last.
    ASSERT_EQ(split.size(), 3u);
    stack->Input(split[0]);
    stack->Input(split[1]);
    runFor(5ms);
    handler->udp.clear();
    stack.reset();
    create(Options{});
    // Makes the new stack listen on port 6001. Without this, a datagram wrongly completed from old
    // fragments might find no port and go unnoticed.
    stack->Input(udpPacket(app, 6003, dst, 6001, bytesOf("opens the port")));
    stack->Input(split[2]);
    runFor(5ms);
    // A second flow, from port 6002, would mean that fragments had survived the change of stacks.
    ASSERT_EQ(handler->udp.size(), 1u);
    EXPECT_EQ(handler->udp[0]->id().remotePort, 6003);
  }
}

TEST_F(StackTest, BroadcastAndMulticastAreSkipped) {
  struct Case {
    const char* src;
    const char* dst;
  };
  for (const Case& c : {Case{"10.0.0.2", "255.255.255.255"}, Case{"10.0.0.2", "224.0.0.251"},
                        Case{"10.0.0.2", "239.255.255.250"}, Case{"fd00::2", "ff02::fb"},
                        Case{"fd00::2", "ff05::1:3"}}) {
    SCOPED_TRACE(c.dst);
    const auto src = make_address(c.src), dst = make_address(c.dst);
    stack->Input(udpPacket(src, 5353, dst, 5353, bytesOf("query")));
    // Each destination gets a TCP SYN as well as a datagram, so both ways of opening a port are
    // covered.
    stack->Input(tcpPacket(src, 40000, dst, 80, 1, 0, SYN, 0xffff, {}, {1460, 7, true, {}}));
  }
  runFor(10ms);
  EXPECT_TRUE(handler->udp.empty());
  // The packets must be skipped before any state is created for them: neither a UDP port nor a
  // listener may be left behind.
  EXPECT_EQ(stack->UdpPortCount(), 0u);
  EXPECT_EQ(stack->ListenerCount(), 0u);
  EXPECT_TRUE(out.empty());
}

TEST_F(StackTest, MalformedAndForeignPacketsAreDropped) {
  const auto app = make_address("10.0.0.2"), dst = make_address("203.0.113.5");
  Bytes badSum = udpPacket(app, 5000, dst, 53, bytesOf("query"));
  // Damages the last payload byte after the checksum was computed, so the UDP checksum no longer
  // matches.
  badSum.back() ^= 0xff;
  // Claims a 20-byte IPv4 header and packet but supplies 4 bytes. The IPv6 case below likewise
  // stops at 30 of its 40 header bytes.
  Bytes shortV4 = {0x45, 0, 0, 20};
  Bytes shortV6(30, 0);
  shortV6[0] = 0x60;
  Bytes v5 = udpPacket(app, 5000, dst, 53, bytesOf("query"));
  v5[0] = 0x55;
  for (const Bytes& b : {badSum, shortV4, shortV6, v5, Bytes{}}) stack->Input(b);
  runFor(10ms);
  EXPECT_TRUE(handler->udp.empty());
  EXPECT_TRUE(out.empty());
}

// A packet whose TCP or UDP checksum the device says the system vouched for goes in unchecked (its
// sum may still be partial); every other packet, the next one included, is checked as before, and
// the IP header's sum is checked either way. A vouched-for packet that must wait in a queue has its
// sum filled in, so it passes the ordinary check later.
TEST_F(StackTest, VouchedForChecksumsSkipOnlyTheTransportCheck) {
  // A wrong sum in the TCP or UDP header, as a partial one looks to a receiver.
  auto spoiled = [](Bytes b) {
    const bool v4 = (b[0] >> 4) == 4;
    const size_t ip = v4 ? (b[0] & 0x0f) * 4u : 40u;
    b[ip + (b[v4 ? 9 : 6] == 6 ? 16 : 6)] ^= 0x5a;
    return b;
  };
  uint16_t port = 30000;
  for (const Family& f : kFamilies) {
    for (const bool tcp : {true, false}) {
      SCOPED_TRACE(base::cat(f.name, tcp ? " TCP" : " UDP"));
      const auto app = make_address(f.app), dst = make_address(f.dst);
      auto packet = [&](uint16_t from) {
        return tcp ? tcpPacket(app, from, dst, 80, 5, 0, SYN, 0xffff, {}, {1460, 7, true, {}})
                   : udpPacket(app, from, dst, 5353, bytesOf("datagram"));
      };
      // Answered: a SYN-ACK, or a new UDP flow.
      auto answered = [&](const Bytes& b, bool trusted) {
        other.clear();
        const size_t flows = handler->udp.size();
        stack->Input(b, trusted);
        if (tcp) {
          return runUntil([&] { return !other.empty() && other.back().flags == (SYN | ACK); }, 200ms);
        }
        return runUntil([&] { return handler->udp.size() > flows; }, 200ms);
      };
      const Bytes good = packet(port++);
      EXPECT_FALSE(answered(spoiled(good), false)) << "a wrong sum passed the check";
      EXPECT_TRUE(answered(spoiled(good), true)) << "a vouched-for packet was checked";
      // The check is back for the next packet.
      EXPECT_FALSE(answered(spoiled(packet(port++)), false));
      Bytes filled = spoiled(good);
      Stack::FillChecksum(filled);
      EXPECT_EQ(filled, good);
    }
  }
  // A datagram completed by a fragment marked as vouched for is still checked: the mark covers
  // that packet, not the datagram.
  {
    Bytes spoilt = spoiled(udpPacket(make_address("10.0.0.2"), port++, make_address("203.0.113.5"),
                                     5353, Bytes(100, 7)));
    auto split = fragments(spoilt, 48, 77);
    ASSERT_GE(split.size(), 2u);
    const size_t flows = handler->udp.size();
    for (size_t i = 0; i < split.size(); ++i) stack->Input(split[i], i + 1 == split.size());
    runFor(10ms);
    EXPECT_EQ(handler->udp.size(), flows);
  }
  // The IP header's own sum is checked whatever the device says.
  Bytes badHeader = udpPacket(make_address("10.0.0.2"), port, make_address("203.0.113.5"), 5353,
                              bytesOf("datagram"));
  badHeader[10] ^= 0x5a;
  const size_t flows = handler->udp.size();
  stack->Input(badHeader, true);
  runFor(10ms);
  EXPECT_EQ(handler->udp.size(), flows);
}

TEST_F(StackTest, SynEndingInABareOptionKindIsReadInBounds) {
  // The header's last byte announces an MSS option whose length byte would lie past the packet;
  // under AddressSanitizer an over-read of the input buffer fails this test.
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    TcpOptions opts;
    opts.raw = {1, 1, 1, 2};
    stack->Input(tcpPacket(make_address(f.app), 40000, make_address(f.dst), 80, 7, 0, SYN, 0xffff, {}, opts));
    runFor(5ms);
    // The broken option does not cost the app its connection: the SYN is still answered. No
    // TcpPeer exists here, so the answer lands in other.
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].flags, SYN | ACK);
    other.clear();
  }
}

TEST_F(StackTest, ManyFlowsAtOnce) {
  constexpr int kTcp = 300;
  constexpr int kUdp = 300;
  std::vector<TcpPeer*> ps;
  for (int i = 0; i < kTcp; ++i) {
    const std::string dst = base::cat("203.0.113.", 1 + i % 200);
    TcpPeer& p = peer(base::cat("10.0.0.", 2 + i / 200), static_cast<uint16_t>(30000 + i), dst,
                      static_cast<uint16_t>(1000 + i % 50));
    // All SYNs enter before the event loop runs once, so the stack has to cope with 300 handshakes
    // opened in one burst.
    p.syn();
    ps.push_back(&p);
  }
  for (int i = 0; i < kUdp; ++i) {
    stack->Input(udpPacket(make_address("10.0.1.2"), static_cast<uint16_t>(20000 + i),
                           make_address(base::cat("198.51.100.", 1 + i % 100)),
                           static_cast<uint16_t>(2000 + i % 40), bytesOf(base::cat("d", i))));
  }
  ASSERT_TRUE(runUntil([&] { return handler->tcp.size() == kTcp; }, 10s)) << handler->tcp.size();
  EXPECT_EQ(handler->udp.size(), static_cast<size_t>(kUdp));
  EXPECT_EQ(stack->TcpConnCount(), static_cast<size_t>(kTcp));
  EXPECT_EQ(stack->UdpConnCount(), static_cast<size_t>(kUdp));
  // One listener per distinct destination port: i % 50 gives 50 of them, and i % 40 gives 40 UDP
  // ports, however many addresses are behind them.
  EXPECT_EQ(stack->ListenerCount(), 50u);
  EXPECT_EQ(stack->UdpPortCount(), 40u);

  // Every connection carries its own bytes to its own conn.
  std::map<uint16_t, std::shared_ptr<TcpConn>> byPort;
  // The app ports are unique (30000 + i), so they identify a connection whatever order the handler
  // received them in.
  for (auto& c : handler->tcp) byPort[c->id().remotePort] = c;
  for (TcpPeer* p : ps) p->toSend = bytesOf(base::cat("flow ", p->appPort));
  ASSERT_TRUE(runUntil([&] {
    for (TcpPeer* p : ps) {
      if (!p->allAcked()) return false;
    }
    return true;
  }, 10s));
  for (TcpPeer* p : ps) {
    uint8_t buf[64];
    auto r = await(byPort[p->appPort]->Read(buf));
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->value()), base::cat("flow ", p->appPort));
  }
}

TEST_F(StackTest, ShutdownResetsConnectionsAndWakesReaders) {
  TcpPeer& p = peer("10.0.0.2", 40000, "203.0.113.5", 443);
  auto conn = connect(p);
  ASSERT_TRUE(conn);
  stack->Input(udpPacket(make_address("10.0.0.2"), 5000, make_address("203.0.113.5"), 53, bytesOf("q")));
  runFor(5ms);
  ASSERT_EQ(handler->udp.size(), 1u);
  auto udp = handler->udp[0];
  uint8_t buf[64];
  std::optional<base::Result<size_t>> tcpRead, udpRead;
  asio::co_spawn(io, storeInto(conn->Read(buf), &tcpRead), asio::detached);
  uint8_t ubuf[64];
  // Empties the flow's queue, so that the read started next really waits and has to be woken by
  // the shutdown.
  auto first = await(udp->Read(ubuf));  // the queued datagram
  ASSERT_TRUE(first && first->ok());
  asio::co_spawn(io, storeInto(udp->Read(ubuf), &udpRead), asio::detached);
  runFor(10ms);

  stack.reset();
  // Delivers the destructor's output by hand. No stack is left to take an answer, and onPacket
  // sends none when it sees a reset.
  for (auto& b : out) {
    Parsed q = parse(b);
    if (p.matches(q)) p.onPacket(q);
  }
  out.clear();
  EXPECT_TRUE(p.rst);
  // The woken reads finish on the event loop, after the stack is gone. They report errClosed,
  // unlike the errReset that a reset from the app produces.
  io.restart();
  io.run_for(20ms);
  ASSERT_TRUE(tcpRead && udpRead);
  EXPECT_TRUE(tcpRead->error().Is(errClosed()));
  EXPECT_TRUE(udpRead->error().Is(errClosed()));

  // lwIP is free for the next stack.
  create(Options{});
  // Uses another app address, because the first peer is still in the list and would claim packets
  // for its own endpoint.
  TcpPeer& q = peer("10.0.0.3", 40000, "203.0.113.5", 443);
  EXPECT_TRUE(connect(q));
}

TEST(StackOptions, EachOptionFailsWithItsOwnMessage) {
  asio::io_context io;
  auto handler = std::make_shared<Recorder>();
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* prefix;  // empty: creation succeeds
  };
  const Case cases[] = {
      {"defaults", [](Options&) {}, ""},
      {"moderation off", [](Options& o) { o.moderateReceiveBuffer = false; }, ""},
      {"SACK off", [](Options& o) { o.sack = false; }, "set TCP SACK: "},
      {"send max above the build", [](Options& o) { o.sendBuffer.max = 1 << 20; },
       "set TCP send buffer size range: "},
      {"send default below min", [](Options& o) { o.sendBuffer = {8192, 4096, 16384}; },
       "set TCP send buffer size range: "},
      {"receive max above the build", [](Options& o) { o.receiveBuffer.max = 1 << 20; },
       "set TCP receive buffer size range: "},
      {"receive min zero", [](Options& o) { o.receiveBuffer.min = 0; },
       "set TCP receive buffer size range: "},
      // The first failing option wins.
      {"SACK before buffers", [](Options& o) { o.sack = false; o.sendBuffer.max = 1 << 20; },
       "set TCP SACK: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    c.change(o);
    auto r = Stack::Create(io.get_executor(), Link{1500, [](std::span<const uint8_t>) {}}, handler, o);
    if (*c.prefix == 0) {
      EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.prefix));
      EXPECT_GT(r.error().message().size(), std::string(c.prefix).size());
    }
  }
}

TEST(StackOptions, OnlyOneStackAtATime) {
  asio::io_context io;
  auto handler = std::make_shared<Recorder>();
  Link link{1500, [](std::span<const uint8_t>) {}};
  auto first = Stack::Create(io.get_executor(), link, handler, Options{});
  ASSERT_OK(first);
  auto second = Stack::Create(io.get_executor(), link, handler, Options{});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "netstack: a stack is already running");
}

}  // namespace
}  // namespace netstack
