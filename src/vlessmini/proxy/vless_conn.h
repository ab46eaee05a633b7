// The stream a dial hands to a flow: the REALITY/TLS connection with the server's VLESS response
// header taken off the front of what it reads. Writes pass straight through. One reader and one
// writer may run at once, as on the TLS stream below.
#pragma once

#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/result.h"
#include "tls/stream.h"
#include "vlessmini/proxy/vless_response.h"

namespace vlessmini {

class VlessConn {
 public:
  explicit VlessConn(std::unique_ptr<tls::Stream> conn) : conn_(std::move(conn)) {}
  VlessConn(const VlessConn&) = delete;
  VlessConn& operator=(const VlessConn&) = delete;

  // Payload bytes only (at least one), or the TLS stream's error unchanged, end of stream during
  // the header included. Header bytes consumed before an error stay consumed; the next read goes
  // on with the header where it stopped.
  asio::awaitable<base::Result<size_t>> readSome(std::span<uint8_t> out);
  asio::awaitable<base::Status> write(base::ByteView data) { return conn_->write(data); }
  // As on the TLS stream. Bytes still to come of the header count as payload here: a read that
  // finds only header bytes waits on, holding the caller's buffer.
  bool readWouldWait() { return conn_->readWouldWait(); }
  asio::awaitable<void> waitReadable();
  // close_notify, then the sending half of the socket is shut.
  asio::awaitable<base::Status> shutdown() { return conn_->shutdown(); }
  // Closes the socket; pending reads and writes end with an error.
  void close();

  bool headerStripped() const { return header_.done(); }
  tls::Stream& conn() { return *conn_; }
  asio::ip::tcp::socket& socket() { return conn_->socket(); }

 private:
  std::unique_ptr<tls::Stream> conn_;
  VlessResponseParser header_;
};

}  // namespace vlessmini
