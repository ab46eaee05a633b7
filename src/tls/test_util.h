// Helpers shared by the tls tests: hex, a deterministic random source, an Ed25519 certificate
// made in memory, and a byte pump between two in-memory connections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "tls/connection.h"
#include "tls/crypto.h"

namespace tls::testing {

base::Bytes unhex(std::string_view hex);
std::string hex(base::ByteView b);

// A repeatable stream of bytes (SHA-256 in counter mode over a seed).
RandomSource seededRandom(uint64_t seed);

struct TestCert {
  base::Bytes der;
  Pkey key;
};
// A self-signed certificate for `cn` with a fresh Ed25519 key.
TestCert makeEd25519Cert(const std::string& cn);

// Moves everything `from` has to send into `to`. False when `to` failed on it.
bool deliver(Connection& from, Connection& to);

}  // namespace tls::testing

#include <chrono>
#include <mutex>
#include <thread>

namespace tls::testing {

// A child process with its standard input writable and its standard output and error collected.
// It is killed when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void writeStdin(std::string_view data);
  // Waits until the collected output contains `text` (searching from `from`); false on timeout.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit, size_t from = 0);
  std::string output();
  size_t outputSize();
  void kill();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string collected_;
};

}  // namespace tls::testing
