#include "tls/connection.h"

#include <cstring>

#include "base/format.h"
#include "tls/client_hello.h"
#include "tls/messages.h"

namespace tls {

namespace {

// A new connection's input buffer holds one whole record: enough for a handshake and for a stream
// that carries little, and many such connections at once keep little memory. A stream whose reads
// fill the buffer is a bulk one and gets four records of room: a read of the socket can then bring
// several at once, and a partial record only has to move to the front when the end is reached.
constexpr size_t kSmallInputCapacity = kRecordHeaderLen + kMaxCiphertext;
constexpr size_t kLargeInputCapacity = 4 * kSmallInputCapacity;

}  // namespace

std::string alertName(uint8_t d) {
  struct Name {
    uint8_t description;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {alert::kCloseNotify, "close_notify"},
      {alert::kUnexpectedMessage, "unexpected_message"},
      {alert::kBadRecordMac, "bad_record_mac"},
      {alert::kRecordOverflow, "record_overflow"},
      {alert::kHandshakeFailure, "handshake_failure"},
      {alert::kBadCertificate, "bad_certificate"},
      {alert::kUnsupportedCertificate, "unsupported_certificate"},
      {alert::kCertificateRevoked, "certificate_revoked"},
      {alert::kCertificateExpired, "certificate_expired"},
      {alert::kCertificateUnknown, "certificate_unknown"},
      {alert::kIllegalParameter, "illegal_parameter"},
      {alert::kUnknownCa, "unknown_ca"},
      {alert::kAccessDenied, "access_denied"},
      {alert::kDecodeError, "decode_error"},
      {alert::kDecryptError, "decrypt_error"},
      {alert::kProtocolVersion, "protocol_version"},
      {alert::kInsufficientSecurity, "insufficient_security"},
      {alert::kInternalError, "internal_error"},
      {alert::kInappropriateFallback, "inappropriate_fallback"},
      {alert::kUserCanceled, "user_canceled"},
      {alert::kMissingExtension, "missing_extension"},
      {alert::kUnsupportedExtension, "unsupported_extension"},
      {alert::kUnrecognizedName, "unrecognized_name"},
      {alert::kCertificateRequired, "certificate_required"},
      {alert::kNoApplicationProtocol, "no_application_protocol"},
  };
  for (const Name& n : kNames) {
    if (n.description == d) return n.text;
  }
  return base::cat("alert(", d, ")");
}

const base::Error& eofError() {
  static const base::Error kEof("EOF");
  return kEof;
}

uint8_t* Buffer::reserveTail(size_t n) {
  if (cap_ - len_ < n) {
    size_t cap = std::max(cap_ * 2, len_ + n);
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (len_ > 0) std::memcpy(fresh.get(), data_.get(), len_);
    data_ = std::move(fresh);
    cap_ = cap;
  }
  return data_.get() + len_;
}

void Buffer::erasePrefix(size_t n) {
  if (n >= len_) {
    len_ = 0;
    return;
  }
  std::memmove(data_.get(), data_.get() + n, len_ - n);
  len_ -= n;
}

Connection::Connection() = default;

Connection::~Connection() = default;

size_t Connection::smallInputCapacity() { return kSmallInputCapacity; }
size_t Connection::largeInputCapacity() { return kLargeInputCapacity; }

std::span<uint8_t> Connection::readBuffer() {
  if (!in_) {
    in_ = std::make_unique_for_overwrite<uint8_t[]>(kSmallInputCapacity);
    inCap_ = kSmallInputCapacity;
    inFilled_ = false;
  }
  // Opened application data that the reader has not taken yet points into the buffer: it neither
  // moves nor grows until that has been read.
  if (appData_.empty()) {
    const size_t n = inEnd_ - inStart_;
    if (inFilled_ && inCap_ < kLargeInputCapacity) {
      auto large = std::make_unique_for_overwrite<uint8_t[]>(kLargeInputCapacity);
      if (n > 0) std::memcpy(large.get(), in_.get() + inStart_, n);
      in_ = std::move(large);
      inCap_ = kLargeInputCapacity;
      inStart_ = 0;
      inEnd_ = n;
    } else if (inCap_ - inEnd_ < kRecordHeaderLen + kMaxCiphertext) {
      // A partial record moves to the front only when its end would not fit.
      if (n > 0) std::memmove(in_.get(), in_.get() + inStart_, n);
      inStart_ = 0;
      inEnd_ = n;
    }
  }
  inFilled_ = false;
  inOffered_ = inCap_ - inEnd_;
  return {in_.get() + inEnd_, inOffered_};
}

bool Connection::readNeedsBytes() const {
  return handshakeDone_ && !failure_ && !peerClosed_ && appData_.empty() && inStart_ == inEnd_;
}

void Connection::releaseInput() {
  if (!appData_.empty() || inStart_ != inEnd_) return;
  in_.reset();
  inCap_ = inStart_ = inEnd_ = inOffered_ = 0;
  inFilled_ = false;
}

void Connection::consumeOutput(size_t n) { out_.erasePrefix(n); }

base::Error Connection::fail(uint8_t alertDescription, base::Error err) {
  if (failure_) return *failure_;
  failure_ = err;
  // After the handshake the output belongs to the writing task, whose write may be in flight from
  // it; the read side never adds to it, so errors found while reading end without an alert.
  if (alertDescription != 0 && !closeSent_ && !handshakeDone_) {
    uint8_t body[2] = {alert::kLevelFatal, alertDescription};
    closeSent_ = true;
    (void)writeRecord(record::kAlert, ByteView(body, 2));
  }
  return err;
}

base::Status Connection::writeRecord(uint8_t type, ByteView data) {
  do {
    size_t n = std::min(data.size(), kMaxPlaintext);
    ByteView chunk = data.first(n);
    uint8_t* rec = out_.reserveTail(kRecordHeaderLen + n + 1 + kTagLen);
    if (write_.active()) {
      auto len = write_.seal(rec, chunk, type);
      if (!len) return len.error();
      out_.grow(*len);
    } else {
      rec[0] = type;
      rec[1] = static_cast<uint8_t>(plaintextVersion_ >> 8);
      rec[2] = static_cast<uint8_t>(plaintextVersion_);
      rec[3] = static_cast<uint8_t>(n >> 8);
      rec[4] = static_cast<uint8_t>(n);
      if (n > 0) std::memcpy(rec + kRecordHeaderLen, chunk.data(), n);
      out_.grow(kRecordHeaderLen + n);
    }
    data = data.subspan(n);
  } while (!data.empty());
  return base::ok();
}

void Connection::writeChangeCipherSpec() {
  static const uint8_t kCcs[] = {record::kChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
  uint8_t* p = out_.reserveTail(sizeof kCcs);
  std::memcpy(p, kCcs, sizeof kCcs);
  out_.grow(sizeof kCcs);
}

base::Status Connection::checkKeyChangeBoundary() {
  if (!hsBuf_.empty()) {
    return fail(alert::kUnexpectedMessage,
                base::Error("tls: handshake message not aligned with a key change"));
  }
  return base::ok();
}

base::Status Connection::noteEmpty() {
  if (++emptyRecords_ > kMaxEmptyRecords) {
    return fail(alert::kUnexpectedMessage, base::Error("tls: too many empty records"));
  }
  return base::ok();
}

base::Result<std::optional<Connection::Record>> Connection::nextRecord() {
  using Out = std::optional<Record>;
  size_t avail = inEnd_ - inStart_;
  if (avail < kRecordHeaderLen) return Out{};
  uint8_t* rec = in_.get() + inStart_;
  uint8_t type = rec[0];
  size_t len = (size_t{rec[3]} << 8) | rec[4];
  if (rec[1] != record::kLegacyVersionMajor) return fail(alert::kProtocolVersion, base::Error("tls: bad record version"));
  bool protectedRecord = read_.active() && type != record::kChangeCipherSpec;
  size_t limit = protectedRecord ? kMaxCiphertext : kMaxPlaintext;
  if (len > limit) return fail(alert::kRecordOverflow, base::Error("tls: record too large"));
  if (avail < kRecordHeaderLen + len) return Out{};
  inStart_ += kRecordHeaderLen + len;
  uint8_t* body = rec + kRecordHeaderLen;

  if (type == record::kChangeCipherSpec) {
    if (!acceptsChangeCipherSpec() || len != 1 || body[0] != 1) {
      return fail(alert::kUnexpectedMessage, base::Error("tls: unexpected change_cipher_spec"));
    }
    if (auto st = noteEmpty(); !st) return st.error();
    return Out{Record{record::kChangeCipherSpec, {}}};
  }
  if (!read_.active()) {
    if (type != record::kHandshake && type != record::kAlert) {
      return fail(alert::kUnexpectedMessage, base::Error(base::cat("tls: unexpected record type ", type)));
    }
    return Out{Record{type, {body, len}}};
  }
  if (type != record::kApplicationData) {
    return fail(alert::kUnexpectedMessage, base::Error("tls: unprotected record after key change"));
  }
  auto inner = read_.open(rec, kRecordHeaderLen + len);
  if (!inner) return fail(alert::kBadRecordMac, inner.error());
  size_t n = *inner;
  while (n > 0 && body[n - 1] == 0) --n;  // padding
  if (n == 0) return fail(alert::kUnexpectedMessage, base::Error("tls: record without a content type"));
  uint8_t innerType = body[n - 1];
  --n;
  if (n > kMaxPlaintext) return fail(alert::kRecordOverflow, base::Error("tls: record plaintext too large"));
  return Out{Record{innerType, {body, n}}};
}

base::Status Connection::received(size_t n) {
  if (failure_) return *failure_;
  inFilled_ = n >= inOffered_;
  inEnd_ += std::min(n, inCap_ - inEnd_);
  // After the handshake, records wait for readApp so that opened data is never overwritten.
  while (!handshakeDone_ && !failure_) {
    auto rec = nextRecord();
    if (!rec) return rec.error();
    if (!rec->has_value()) break;
    Record& r = **rec;
    if (r.type == record::kChangeCipherSpec) continue;
    if (r.type == record::kAlert) {
      if (auto st = handleAlert(r.payload); !st) return st;
      continue;
    }
    if (r.type != record::kHandshake) {
      return fail(alert::kUnexpectedMessage, base::Error("tls: application data before the handshake ended"));
    }
    if (auto st = handleHandshakeRecord(r.payload); !st) return st;
  }
  if (failure_) return *failure_;
  // Handshake payloads have been copied out, so the space can be reused from the start.
  if (!handshakeDone_ && inStart_ == inEnd_) inStart_ = inEnd_ = 0;
  return base::ok();
}

base::Status Connection::handleAlert(ByteView payload) {
  if (payload.size() != 2) return fail(alert::kDecodeError, base::Error("tls: malformed alert"));
  uint8_t desc = payload[1];
  if (desc == alert::kCloseNotify) {
    if (!handshakeDone_) {
      return fail(0, base::Error("tls: connection closed during the handshake"));
    }
    peerClosed_ = true;
    return base::ok();
  }
  if (desc == alert::kUserCanceled) return noteEmpty();  // a close_notify should follow
  return fail(0, base::Error("tls: received alert: " + alertName(desc)));
}

base::Status Connection::handleHandshakeRecord(ByteView payload) {
  if (payload.empty()) {
    return fail(alert::kUnexpectedMessage, base::Error("tls: empty handshake record"));
  }
  hsBuf_.insert(hsBuf_.end(), payload.begin(), payload.end());
  size_t pos = 0;
  while (hsBuf_.size() - pos >= 4) {
    size_t len = (size_t{hsBuf_[pos + 1]} << 16) | (size_t{hsBuf_[pos + 2]} << 8) | hsBuf_[pos + 3];
    if (len > kMaxHandshakeMessage) {
      return fail(alert::kIllegalParameter, base::Error("tls: handshake message too large"));
    }
    if (hsBuf_.size() - pos < 4 + len) break;
    // The message is copied out: its handler may change keys, which checks that nothing is left.
    Bytes msg(hsBuf_.begin() + static_cast<ptrdiff_t>(pos),
              hsBuf_.begin() + static_cast<ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
    hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + static_cast<ptrdiff_t>(pos));
    pos = 0;
    auto st = handshakeDone_ ? handlePostHandshake(msg[0], msg) : onHandshakeMessage(msg[0], msg);
    if (!st) return failure_ ? *failure_ : fail(alert::kInternalError, st.error());
    if (failure_) return *failure_;
  }
  return base::ok();
}

base::Status Connection::handlePostHandshake(uint8_t type, ByteView message) {
  ByteView body = message.subspan(4);
  if (type == hs::kNewSessionTicket) {
    if (auto st = parseNewSessionTicket(body); !st) return fail(alert::kDecodeError, st.error());
    return noteEmpty();
  }
  if (type == hs::kKeyUpdate) {
    auto requested = parseKeyUpdate(body);
    if (!requested) return fail(alert::kDecodeError, requested.error());
    if (++keyUpdatesInARow_ > kMaxKeyUpdates) {
      return fail(alert::kUnexpectedMessage, base::Error("tls: too many key updates"));
    }
    if (auto st = checkKeyChangeBoundary(); !st) return st;
    if (auto st = read_.update(); !st) return fail(alert::kInternalError, st.error());
    ++keyUpdatesReceived_;
    if (*requested) answerKeyUpdate_ = true;
    return base::ok();
  }
  return fail(alert::kUnexpectedMessage,
              base::Error(base::cat("tls: unexpected handshake message ", type, " after the handshake")));
}

base::Result<size_t> Connection::readApp(std::span<uint8_t> out) {
  // Opens every complete record already buffered, as far as `out` has room: a bulk reader gets
  // several records a call instead of one. Bytes already copied are given first; an error or the
  // end met after them stays for the next call (fail() keeps it, peerClosed_ says the end).
  size_t done = 0;
  for (;;) {
    if (!appData_.empty()) {
      const size_t n = std::min(out.size() - done, appData_.size());
      std::memcpy(out.data() + done, appData_.data(), n);
      appData_ = appData_.subspan(n);
      done += n;
      if (appData_.empty() && inStart_ == inEnd_) inStart_ = inEnd_ = 0;
      if (done == out.size()) return done;
      continue;
    }
    if (done > 0 && (failure_ || peerClosed_)) return done;
    if (failure_) return *failure_;
    if (peerClosed_) return eofError();
    if (!handshakeDone_) return base::Error("tls: handshake not complete");
    auto rec = nextRecord();
    if (!rec) {
      if (done > 0) return done;
      return rec.error();
    }
    if (!rec->has_value()) return done;
    Record& r = **rec;
    base::Status st = base::ok();
    switch (r.type) {
      case record::kApplicationData:
        if (r.payload.empty()) {
          st = noteEmpty();
          break;
        }
        emptyRecords_ = 0;
        keyUpdatesInARow_ = 0;
        appData_ = r.payload;
        break;
      case record::kAlert:
        st = handleAlert(r.payload);
        break;
      case record::kHandshake:
        st = handleHandshakeRecord(r.payload);
        break;
      default:
        st = fail(alert::kUnexpectedMessage, base::Error("tls: unexpected record type"));
        break;
    }
    if (!st) {
      if (done > 0) return done;
      return st.error();
    }
  }
}

base::Status Connection::sendKeyUpdate(bool askPeer) {
  if (failure_) return *failure_;
  if (!handshakeDone_ || closeSent_) return base::Error("tls: cannot update keys now");
  uint8_t msg[5] = {hs::kKeyUpdate, 0, 0, 1, static_cast<uint8_t>(askPeer ? 1 : 0)};
  if (auto st = writeRecord(record::kHandshake, ByteView(msg, 5)); !st) return fail(0, st.error());
  if (auto st = write_.update(); !st) return fail(0, st.error());
  return base::ok();
}

base::Status Connection::writeApp(ByteView data) {
  if (failure_) return *failure_;
  if (!handshakeDone_) return base::Error("tls: handshake not complete");
  if (closeSent_) return base::Error("tls: write after close");
  if (answerKeyUpdate_) {
    answerKeyUpdate_ = false;
    if (auto st = sendKeyUpdate(false); !st) return st;
  }
  if (data.empty()) return base::ok();
  if (auto st = writeRecord(record::kApplicationData, data); !st) return fail(0, st.error());
  return base::ok();
}

base::Status Connection::closeNotify() {
  if (closeSent_) return base::ok();
  closeSent_ = true;
  uint8_t body[2] = {alert::kLevelWarning, alert::kCloseNotify};
  return writeRecord(record::kAlert, ByteView(body, 2));
}

}  // namespace tls
