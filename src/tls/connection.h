// The TLS 1.3 record layer and everything that happens after a handshake, shared by the client and
// the server roles. It takes bytes and gives bytes; it owns no socket:
//
//   input:  readBuffer() gives free space; after the transport has put n bytes there, received(n)
//           hands them over. During the handshake the role's state machine runs on them at once;
//           afterwards readApp() opens the records, every complete one buffered as far as the
//           caller's buffer has room.
//   output: everything to send accumulates in output(); the transport writes it and calls
//           consumeOutput(). Records are sealed straight into that buffer, which keeps its
//           capacity, so a steady stream of 16 KiB records allocates nothing.
//
// Reading and writing may be driven by two tasks on one thread: the read side never adds to the
// output (a KeyUpdate that asks for an answer is answered just before the next application data,
// as RFC 8446 section 4.6.3 allows), so the output belongs to whoever writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "tls/cipher_suite.h"
#include "tls/wire_constants.h"

namespace tls {

// The text of an alert description ("bad_certificate"), or its number.
std::string alertName(uint8_t description);

// The end of the stream: the peer sent close_notify. Compare with Error::Is.
const base::Error& eofError();

// Limits that keep a peer from making us spin without progress.
constexpr int kMaxEmptyRecords = 32;
constexpr int kMaxKeyUpdates = 32;
// The largest handshake message accepted (a long certificate chain fits many times over).
constexpr size_t kMaxHandshakeMessage = 256 * 1024;

// A growable byte buffer that never zero-fills and keeps its capacity when cleared.
class Buffer {
 public:
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  void clear() { len_ = 0; }
  // Room for n more bytes at data() + size(); does not change size().
  uint8_t* reserveTail(size_t n);
  void grow(size_t n) { len_ += n; }
  void erasePrefix(size_t n);
  ByteView view() const { return {data_.get(), len_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

class Connection {
 public:
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // --- transport side ---
  // Free space for bytes from the peer (at least one whole record's worth).
  std::span<uint8_t> readBuffer();
  // n bytes were written at the start of readBuffer(). During the handshake this runs the
  // handshake as far as the bytes allow; a failure is final and is returned again by every later
  // call. Output may have been produced (handshake messages, an alert): send it.
  base::Status received(size_t n);
  // True when a read of application data can give nothing until more bytes come: nothing is
  // buffered and the connection has not ended.
  bool readNeedsBytes() const;
  // Frees the input buffer while it holds nothing (readBuffer() makes a new one), so a connection
  // that waits long for its peer keeps no buffer.
  void releaseInput();
  // The input buffer's size: 0 while none is held.
  size_t inputCapacity() const { return inCap_; }
  // Its size when made, and the most it grows to.
  static size_t smallInputCapacity();
  static size_t largeInputCapacity();
  // Bytes waiting to be sent, and how many of them were sent.
  ByteView output() const { return out_.view(); }
  void consumeOutput(size_t n);

  // --- state ---
  bool handshakeDone() const { return handshakeDone_; }
  // The error that ended this connection, if one has.
  const std::optional<base::Error>& failure() const { return failure_; }
  uint16_t cipherSuite() const { return suite_ != nullptr ? suite_->id : 0; }
  const std::string& alpn() const { return alpn_; }

  // --- application data (after the handshake) ---
  // Copies up to out.size() bytes of received application data, from as many buffered records
  // as fit. 0 means nothing is buffered: read more from the transport. eofError() once the
  // peer's close_notify has been read and
  // everything before it delivered; other errors end the connection.
  base::Result<size_t> readApp(std::span<uint8_t> out);
  // Seals `data` into the output, in records of at most 16 KiB.
  base::Status writeApp(ByteView data);
  // Queues close_notify; nothing can be written after it.
  base::Status closeNotify();
  // Sends a KeyUpdate and moves to the next write key. With askPeer, the peer is asked to update
  // its own key too.
  base::Status sendKeyUpdate(bool askPeer);

  // Counters for tests and diagnostics.
  uint64_t keyUpdatesReceived() const { return keyUpdatesReceived_; }

 protected:
  Connection();

  // The role's handshake state machine: one whole handshake message (header included).
  virtual base::Status onHandshakeMessage(uint8_t type, ByteView message) = 0;

  // Ends the connection: keeps `err` as the failure and, during the handshake, queues the alert
  // (when not zero).
  base::Error fail(uint8_t alertDescription, base::Error err);

  // Adds a record of `type` carrying `data` to the output: protected when write keys are
  // installed, plaintext otherwise. Data longer than a record is split.
  base::Status writeRecord(uint8_t type, ByteView data);
  void writeChangeCipherSpec();

  RecordProtection& readKeys() { return read_; }
  RecordProtection& writeKeys() { return write_; }
  // The record layer's legacy version for plaintext records (0x0301 for a first ClientHello).
  void setPlaintextRecordVersion(uint16_t v) { plaintextVersion_ = v; }
  // Marks a change of read keys: no handshake message may straddle it.
  base::Status checkKeyChangeBoundary();
  void setHandshakeDone() { handshakeDone_ = true; }
  void setSuite(const CipherSuite* s) { suite_ = s; }
  void setAlpn(std::string p) { alpn_ = std::move(p); }
  // Change cipher spec records are tolerated only while the handshake runs.
  bool acceptsChangeCipherSpec() const { return !handshakeDone_; }

 private:
  struct Record {
    uint8_t type = 0;
    std::span<uint8_t> payload;
  };
  // One record from the input, opened; nullopt when more bytes are needed.
  base::Result<std::optional<Record>> nextRecord();
  base::Status handleHandshakeRecord(ByteView payload);
  base::Status handleAlert(ByteView payload);
  base::Status handlePostHandshake(uint8_t type, ByteView message);
  base::Status noteEmpty();

  RecordProtection read_;
  RecordProtection write_;
  const CipherSuite* suite_ = nullptr;
  std::string alpn_;
  uint16_t plaintextVersion_ = 0x0303;

  // Input: bytes [inStart_, inEnd_) of in_ are unread. The buffer starts with room for one
  // record and grows to several once a read fills all the room it was given (a bulk stream).
  std::unique_ptr<uint8_t[]> in_;
  size_t inCap_ = 0;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  size_t inOffered_ = 0;   // the room the last readBuffer() gave
  bool inFilled_ = false;  // the last read filled it
  // Opened application data not yet given to the reader.
  std::span<uint8_t> appData_;

  Bytes hsBuf_;  // handshake bytes not yet forming a whole message
  Buffer out_;

  bool handshakeDone_ = false;
  bool peerClosed_ = false;
  bool closeSent_ = false;
  bool answerKeyUpdate_ = false;
  int emptyRecords_ = 0;
  int keyUpdatesInARow_ = 0;
  uint64_t keyUpdatesReceived_ = 0;
  std::optional<base::Error> failure_;
};

}  // namespace tls
