// Checked byte cursors for wire formats. ByteReader never reads past its end: every read reports
// success, and a failed read leaves the cursor where it was. ByteWriter appends big-endian
// integers and length-prefixed blocks whose length is filled in when the block closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  size_t offset() const { return pos_; }
  // What is left, without consuming it.
  ByteView rest() const { return data_.subspan(pos_); }

  bool u8(uint8_t& v) { return uint(1, v); }
  bool u16(uint16_t& v) { return uint(2, v); }
  bool u24(uint32_t& v) { return uint(3, v); }
  bool u32(uint32_t& v) { return uint(4, v); }
  bool u64(uint64_t& v) { return uint(8, v); }

  bool bytes(size_t n, ByteView& out) {
    if (remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    ByteView ignored;
    return bytes(n, ignored);
  }
  // A block preceded by its length in `lenBytes` bytes (1 to 4), as a reader of its own.
  bool prefixed(int lenBytes, ByteReader& out) {
    size_t save = pos_;
    uint64_t n = 0;
    ByteView body;
    if (!uint(static_cast<size_t>(lenBytes), n) || !bytes(n, body)) {
      pos_ = save;
      return false;
    }
    out = ByteReader(body);
    return true;
  }
  bool u8Prefixed(ByteReader& out) { return prefixed(1, out); }
  bool u16Prefixed(ByteReader& out) { return prefixed(2, out); }
  bool u24Prefixed(ByteReader& out) { return prefixed(3, out); }

 private:
  template <class T>
  bool uint(size_t n, T& v) {
    if (remaining() < n) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x = (x << 8) | data_[pos_ + i];
    pos_ += n;
    v = static_cast<T>(x);
    return true;
  }

  ByteView data_;
  size_t pos_ = 0;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(Bytes& out) : out_(&out) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  Bytes& buffer() { return *out_; }

  ByteWriter& u8(uint8_t v) { return uint(1, v); }
  ByteWriter& u16(uint16_t v) { return uint(2, v); }
  ByteWriter& u24(uint32_t v) { return uint(3, v); }
  ByteWriter& u32(uint32_t v) { return uint(4, v); }
  ByteWriter& u64(uint64_t v) { return uint(8, v); }
  ByteWriter& bytes(ByteView b) {
    out_->insert(out_->end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& bytes(std::string_view s) {
    out_->insert(out_->end(), s.begin(), s.end());
    return *this;
  }

  // Opens a block whose `lenBytes`-byte length prefix is written by closeBlock. Returns a mark to
  // pass to closeBlock; blocks nest.
  size_t openBlock(int lenBytes) {
    size_t mark = out_->size();
    out_->insert(out_->end(), static_cast<size_t>(lenBytes), 0);
    marks_.push_back({mark, lenBytes});
    return mark;
  }
  // Fills in the length of the innermost open block. False if it does not fit its prefix.
  bool closeBlock() {
    Mark m = marks_.back();
    marks_.pop_back();
    size_t len = out_->size() - m.at - static_cast<size_t>(m.lenBytes);
    if (m.lenBytes < 8 && len >> (8 * m.lenBytes) != 0) return false;
    for (int i = 0; i < m.lenBytes; ++i) {
      (*out_)[m.at + static_cast<size_t>(i)] =
          static_cast<uint8_t>(len >> (8 * (m.lenBytes - 1 - i)));
    }
    return true;
  }

 private:
  struct Mark {
    size_t at;
    int lenBytes;
  };
  ByteWriter& uint(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }

  Bytes own_;
  Bytes* out_ = &own_;
  std::vector<Mark> marks_;
};

}  // namespace base
