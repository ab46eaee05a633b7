#include "vlessmini/proxy/vless_stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vlessmini {
namespace {

using base::Bytes;

// A stream whose reads give the scripted chunks one per read (cut to the caller's buffer), then
// end of stream; an empty chunk is a read that times out. Writes are recorded. Completions are posted, as a real stream's would be.
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;

  ScriptedStream(asio::any_io_executor ex, std::deque<Bytes> chunks)
      : ex_(std::move(ex)), chunks_(std::move(chunks)) {}

  executor_type get_executor() { return ex_; }
  const Bytes& written() const { return written_; }
  int reads() const { return reads_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          ++reads_;
          std::error_code ec;
          size_t n = 0;
          asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
          if (chunks_.empty()) {
            ec = asio::error::eof;
          } else if (chunks_.front().empty()) {
            ec = asio::error::timed_out;
            chunks_.pop_front();
          } else if (b.size() > 0) {
            Bytes& c = chunks_.front();
            n = asio::buffer_copy(b, asio::buffer(c));
            c.erase(c.begin(), c.begin() + static_cast<ptrdiff_t>(n));
            if (c.empty()) chunks_.pop_front();
          }
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            auto* p = static_cast<const uint8_t*>(asio::const_buffer(*it).data());
            written_.insert(written_.end(), p, p + asio::const_buffer(*it).size());
            n += asio::const_buffer(*it).size();
          }
          asio::post(ex_, [h = std::move(handler), n]() mutable { std::move(h)(std::error_code(), n); });
        },
        token);
  }

 private:
  asio::any_io_executor ex_;
  std::deque<Bytes> chunks_;
  Bytes written_;
  int reads_ = 0;
};

struct ReadResult {
  std::error_code ec;
  Bytes data;
};

// Runs one read of at most `size` bytes on the io_context and returns its outcome.
ReadResult readOnce(asio::io_context& io, VlessStream<ScriptedStream>& s, size_t size) {
  ReadResult out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Bytes buf(size);
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        out.ec = ec;
        out.data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      },
      asio::detached);
  io.restart();
  io.run();
  return out;
}

TEST(VlessStreamTest, HeaderOneBytePerRecordIsStripped) {
  asio::io_context io;
  VlessStream<ScriptedStream> s(io.get_executor(),
                                std::deque<Bytes>{{0x00}, {0x03}, {0xaa}, {0xbb}, {0xcc}, {'x', 'y', 'z'}});
  auto r = readOnce(io, s, 64);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.data, (Bytes{'x', 'y', 'z'}));
  EXPECT_TRUE(s.headerStripped());
  EXPECT_EQ(readOnce(io, s, 64).ec, asio::error::eof);
}

TEST(VlessStreamTest, PayloadArrivingWithTheHeaderComesOutFirst) {
  asio::io_context io;
  VlessStream<ScriptedStream> s(io.get_executor(),
                                std::deque<Bytes>{{0x07, 0x01, 0xaa, 'h', 'i'}, {'!', '!'}});
  EXPECT_EQ(readOnce(io, s, 64).data, (Bytes{'h', 'i'}));
  // Later reads pass straight through, one read of the wrapped stream each.
  int before = s.next_layer().reads();
  EXPECT_EQ(readOnce(io, s, 64).data, (Bytes{'!', '!'}));
  EXPECT_EQ(s.next_layer().reads(), before + 1);
}

TEST(VlessStreamTest, SmallCallerBufferStillSeesEveryPayloadByte) {
  asio::io_context io;
  VlessStream<ScriptedStream> s(io.get_executor(), std::deque<Bytes>{{0x00, 0x00, 'a', 'b', 'c'}});
  Bytes got;
  for (int i = 0; i < 3; ++i) got.push_back(readOnce(io, s, 1).data.at(0));
  EXPECT_EQ(got, (Bytes{'a', 'b', 'c'}));
}

TEST(VlessStreamTest, EndOfStreamInsideTheHeaderPassesUpAndHeaderIsNotStripped) {
  asio::io_context io;
  VlessStream<ScriptedStream> s(io.get_executor(), std::deque<Bytes>{{0x00}});
  auto r = readOnce(io, s, 64);
  EXPECT_EQ(r.ec, asio::error::eof);
  EXPECT_TRUE(r.data.empty());
  EXPECT_FALSE(s.headerStripped());
  EXPECT_EQ(readOnce(io, s, 64).ec, asio::error::eof);
}

TEST(VlessStreamTest, ReadAfterAFailureMidHeaderContinuesTheHeader) {
  // Restarting the header after a timeout would take the addons length for a version and the
  // payload for addons.
  asio::io_context io;
  VlessStream<ScriptedStream> s(io.get_executor(), std::deque<Bytes>{{0x00}, {}, {0x01, 0xaa, 'p', 'q'}});
  EXPECT_EQ(readOnce(io, s, 64).ec, asio::error::timed_out);
  EXPECT_FALSE(s.headerStripped());
  auto r = readOnce(io, s, 64);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.data, (Bytes{'p', 'q'}));
}

TEST(VlessStreamTest, WritesPassThroughUnchanged) {
  asio::io_context io;
  VlessStream<ScriptedStream> s(io.get_executor(), std::deque<Bytes>{});
  Bytes payload{'G', 'E', 'T', ' ', '/'};
  std::error_code result = asio::error::would_block;
  asio::async_write(s, asio::buffer(payload), [&](std::error_code ec, size_t) { result = ec; });
  io.run();
  EXPECT_FALSE(result);
  EXPECT_EQ(s.next_layer().written(), payload);
  EXPECT_FALSE(s.headerStripped());
}

}  // namespace
}  // namespace vlessmini
