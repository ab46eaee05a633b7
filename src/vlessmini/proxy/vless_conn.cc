#include "vlessmini/proxy/vless_conn.h"

#include <cstring>
#include <system_error>

namespace vlessmini {

asio::awaitable<base::Result<size_t>> VlessConn::readSome(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  for (;;) {
    base::Result<size_t> n = size_t{0};
    try {
      n = co_await conn_->readSome(out);
    } catch (const std::system_error& e) {  // a read started after the caller was cancelled
      co_return tls::asioError(e.code());
    }
    if (!n) co_return n;
    // Header bytes are read into the caller's buffer and whatever follows them moved to its
    // front, so the header costs no buffer and no read of its own.
    size_t header = header_.done() ? 0 : header_.consume(base::ByteView(out.data(), *n));
    size_t payload = *n - header;
    if (payload > 0) {
      if (header > 0) std::memmove(out.data(), out.data() + header, payload);
      co_return payload;
    }
  }
}

asio::awaitable<void> VlessConn::waitReadable() {
  try {
    co_await conn_->waitReadable();
  } catch (const std::system_error&) {  // a wait started after the caller was cancelled
    // The next read reports it.
  }
}

void VlessConn::close() {
  std::error_code ignored;
  conn_->socket().close(ignored);
}

}  // namespace vlessmini
