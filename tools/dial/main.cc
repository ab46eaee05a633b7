// quorvantis-dial: opens one stream through a VPN server exactly as a relayed flow does (TCP
// connect, REALITY handshake, VLESS request) and relays standard input and output over it.
//
//   quorvantis-dial --host HOST --port PORT --uuid UUID --public-key KEY --short-id HEX
//                   --server-name NAME [--udp] [--wait SECONDS] [--verbose] DEST_HOST:DEST_PORT
//
// TCP: bytes from standard input go to the destination and its bytes come out on standard
// output; the command ends when the destination closes. UDP (--udp): each line of standard input
// is one datagram (without its newline), each datagram received is printed as one line; after
// standard input ends, answers are awaited for --wait seconds (2 by default).
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "vlessmini/proxy/dial.h"
#include "vlessmini/proxy/dial_default.h"
#include "vlessmini/proxy/server_params.h"
#include "vlessmini/relay/udp_framing.h"

namespace {

using namespace std::chrono_literals;

const char* kUsage =
    "usage: quorvantis-dial --host HOST --port PORT --uuid UUID --public-key KEY --short-id HEX\n"
    "                       --server-name NAME [--udp] [--wait SECONDS] [--verbose] DEST_HOST:DEST_PORT\n";

void fail(const std::string& text) { std::fprintf(stderr, "quorvantis-dial: %s\n", text.c_str()); }

// Standard input, read on a thread of its own (it may be a file, a pipe or a terminal) and handed
// to the loop in pieces; `eof` once it has ended.
struct Input {
  std::deque<std::string> pieces;
  bool eof = false;
  asio::steady_timer* wake = nullptr;
};

void readStdin(asio::io_context& io, Input& in) {
  std::vector<char> buf(16384);
  for (;;) {
    ssize_t n = read(0, buf.data(), buf.size());
    std::string piece = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
    asio::post(io, [&in, piece = std::move(piece), end = n <= 0] {
      if (end) in.eof = true;
      else in.pieces.push_back(piece);
      in.wake->cancel();
    });
    if (n <= 0) return;
  }
}

asio::awaitable<void> waitInput(Input& in) {
  while (in.pieces.empty() && !in.eof) {
    in.wake->expires_at(asio::steady_timer::time_point::max());
    co_await in.wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

void writeOut(const uint8_t* data, size_t n) {
  std::fwrite(data, 1, n, stdout);
  std::fflush(stdout);
}

asio::awaitable<void> relayTCP(vlessmini::VlessConn& conn, Input& in, int& status) {
  auto up = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await waitInput(in);
      if (in.pieces.empty()) break;
      std::string piece = std::move(in.pieces.front());
      in.pieces.pop_front();
      auto st = co_await conn.write(base::ByteView(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
      if (!st) co_return;
    }
    (void)co_await conn.shutdown();
  };
  asio::co_spawn(co_await asio::this_coro::executor, up(), asio::detached);
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await conn.readSome(buf);
    if (!n) {
      if (!n.error().Is(tls::eofError())) {
        fail(n.error().message());
        status = 1;
      }
      break;
    }
    writeOut(buf.data(), *n);
  }
  conn.close();
}

asio::awaitable<void> relayUDP(vlessmini::VlessConn& conn, Input& in, std::chrono::seconds wait, int& status) {
  auto ex = co_await asio::this_coro::executor;
  auto up = [&]() -> asio::awaitable<void> {
    std::string partial;
    for (;;) {
      co_await waitInput(in);
      if (in.pieces.empty()) break;
      partial += in.pieces.front();
      in.pieces.pop_front();
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        base::Bytes frame;
        vlessmini::appendUdpFrame(frame, base::ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        if (!frame.empty() && !co_await conn.write(frame)) co_return;
      }
    }
    // Input is over: the answers still on their way get `wait` to arrive.
    asio::steady_timer t(co_await asio::this_coro::executor, wait);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    conn.close();
  };
  asio::co_spawn(ex, up(), asio::detached);
  vlessmini::UdpFrameDecoder frames;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await conn.readSome(buf);
    if (!n) break;  // closed by the wait above, or by the server
    base::ByteView data(buf.data(), *n);
    while (!data.empty()) {
      size_t used = 0;
      auto st = frames.feed(data, used);
      data = data.subspan(used);
      if (st == vlessmini::FrameReader::Status::BadLength) {
        fail("bad datagram length from the server");
        status = 1;
        co_return;
      }
      if (st == vlessmini::FrameReader::Status::Frame) {
        writeOut(frames.frame().data(), frames.frame().size());
        writeOut(reinterpret_cast<const uint8_t*>("\n"), 1);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  std::string dest;
  bool udp = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--udp") {
      udp = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      flags[a.substr(2)] = argv[++i];
    } else if (dest.empty() && a.rfind("--", 0) != 0) {
      dest = a;
    } else {
      fail("unexpected argument " + base::quote(a));
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  for (const char* need : {"host", "port", "uuid", "public-key", "short-id", "server-name"}) {
    if (!flags.count(need)) {
      fail(base::cat("missing --", need));
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  size_t colon = dest.rfind(':');
  int destPort = 0, serverPort = 0, waitSecs = 2;
  try {
    if (colon == std::string::npos) throw 0;
    destPort = std::stoi(dest.substr(colon + 1));
    serverPort = std::stoi(flags["port"]);
    if (flags.count("wait")) waitSecs = std::stoi(flags["wait"]);
  } catch (...) {
    fail("bad port, destination or --wait");
    return 2;
  }
  std::string destHost = dest.substr(0, colon);
  if (destHost.size() >= 2 && destHost.front() == '[' && destHost.back() == ']') {
    destHost = destHost.substr(1, destHost.size() - 2);
  }
  if (destPort <= 0 || destPort > 65535) {
    fail("bad destination port");
    return 2;
  }
  auto cfg = vlessmini::parseServerParams(flags["host"], serverPort, flags["uuid"], flags["public-key"],
                                          flags["short-id"], flags["server-name"]);
  if (!cfg) {
    fail(cfg.error().message());
    return 2;
  }
  auto server = std::make_shared<vlessmini::UpstreamServer>();
  server->config = *cfg;
  // Looked up here, once, before the loop runs: the dial itself never asks the resolver.
  auto addrs = vlessmini::resolveServerIPv4(cfg->host);
  if (!addrs) {
    fail(addrs.error().message());
    return 1;
  }
  server->addrs = *addrs;

  asio::io_context io(1);
  asio::steady_timer wake(io);
  Input in;
  in.wake = &wake;
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await vlessmini::dialVLESSDirect(server, destHost, static_cast<uint16_t>(destPort),
                                                        udp ? vlessmini::kCommandUDP : vlessmini::kCommandTCP);
        if (!conn) {
          fail(conn.error().message());
          status = 1;
          io.stop();
          co_return;
        }
        if (verbose) {
          std::fprintf(stderr, "quorvantis-dial: connected to %s through %s (cipher suite 0x%04x)\n",
                       dest.c_str(), vlessmini::serverAddress(*cfg).c_str(),
                       (*conn)->conn().client().cipherSuite());
        }
        // Standard input is read only once the stream is up; the thread is left to end with the
        // process, as a blocked read cannot be interrupted.
        std::thread(readStdin, std::ref(io), std::ref(in)).detach();
        if (udp) {
          co_await relayUDP(**conn, in, std::chrono::seconds(waitSecs), status);
        } else {
          co_await relayTCP(**conn, in, status);
        }
        // The input side may still wait for standard input; the relay is over all the same.
        io.stop();
      },
      asio::detached);
  io.run();
  std::fflush(stdout);
  // The stdin thread may still be blocked in read(): leave without waiting for it.
  _exit(status);
}
