// The stream a dial hands to a flow: reads give only the destination's bytes (the server's
// response header is stripped on the first reads), writes pass straight to the wrapped stream.
// Works over any Asio-style stream with async_read_some/async_write_some and with any completion
// token (use_awaitable, as_tuple, callbacks). One reader and one writer may run at once.
#pragma once

#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/compose.hpp>

#include "vlessmini/proxy/vless_response.h"

namespace vlessmini {

template <class Stream>
class VlessStream {
 public:
  using next_layer_type = std::remove_reference_t<Stream>;
  using executor_type = typename next_layer_type::executor_type;

  template <class... Args>
  explicit VlessStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
  VlessStream(const VlessStream&) = delete;
  VlessStream& operator=(const VlessStream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  bool headerStripped() const { return parser_.done(); }

  // Completes with payload bytes only. Errors of the wrapped stream (end of stream during the
  // header included) pass up unchanged; header bytes taken before an error stay taken, and the
  // next read continues the header where it stopped.
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return asio::async_compose<ReadToken, void(std::error_code, std::size_t)>(
        ReadOp{this, firstBuffer(buffers), false}, token, next_);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  // Header bytes are read into the caller's buffer and payload that came with them is moved to
  // its front, so no buffer of our own and no extra read is needed.
  template <class MutableBufferSequence>
  static asio::mutable_buffer firstBuffer(const MutableBufferSequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  struct ReadOp {
    VlessStream* s;
    asio::mutable_buffer buf;
    bool started;

    template <class Self>
    void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        s->next_.async_read_some(buf, std::move(self));
        return;
      }
      auto* data = static_cast<uint8_t*>(buf.data());
      size_t header = s->parser_.consume(base::ByteView(data, n));
      size_t payload = n - header;
      if (payload > 0 && header > 0) std::memmove(data, data + header, payload);
      if (payload > 0 || ec || buf.size() == 0) {
        self.complete(ec, payload);
        return;
      }
      s->next_.async_read_some(buf, std::move(self));
    }
  };

  Stream next_;
  VlessResponseParser parser_;
};

}  // namespace vlessmini
