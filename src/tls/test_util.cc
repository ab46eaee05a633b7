#include "tls/test_util.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "base/hex.h"

namespace tls::testing {

base::Bytes unhex(std::string_view hex) {
  base::Bytes out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int hi = -1;
  for (char c : hex) {
    int v = nib(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string hex(base::ByteView b) { return base::hexEncode(b); }

RandomSource seededRandom(uint64_t seed) {
  auto counter = std::make_shared<uint64_t>(0);
  return [seed, counter](std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      uint8_t in[16];
      std::memcpy(in, &seed, 8);
      std::memcpy(in + 8, counter.get(), 8);
      ++*counter;
      Digest d = hashOf(Hash::kSha256, base::ByteView(in, 16));
      size_t n = std::min(d.len, out.size() - done);
      std::memcpy(out.data() + done, d.bytes.data(), n);
      done += n;
    }
  };
}

TestCert makeEd25519Cert(const std::string& cn) {
  TestCert out;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  out.key.reset(key);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_sign(x.get(), key, nullptr);
  int len = i2d_X509(x.get(), nullptr);
  out.der.resize(static_cast<size_t>(len));
  unsigned char* p = out.der.data();
  i2d_X509(x.get(), &p);
  return out;
}

bool deliver(Connection& from, Connection& to) {
  while (!from.output().empty()) {
    base::ByteView out = from.output();
    std::span<uint8_t> space = to.readBuffer();
    size_t n = std::min(out.size(), space.size());
    std::memcpy(space.data(), out.data(), n);
    from.consumeOutput(n);
    if (!to.received(n)) return false;
    if (n == 0) return false;
  }
  return true;
}

}  // namespace tls::testing

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern char** environ;

namespace tls::testing {

namespace {
// pipe, then close-on-exec on both ends (macOS has no pipe2); false with nothing left open.
bool cloexecPipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0) return true;
  close(fds[0]);
  close(fds[1]);
  return false;
}
}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  int inPipe[2], outPipe[2];
  if (!cloexecPipe(inPipe)) return;
  if (!cloexecPipe(outPipe)) {
    close(inPipe[0]);
    close(inPipe[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  close(outPipe[1]);
  pid_ = pid;
  in_ = inPipe[1];
  out_ = outPipe[0];
  signal(SIGPIPE, SIG_IGN);
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      collected_.append(buf, static_cast<size_t>(n));
    }
  });
}

ChildProcess::~ChildProcess() {
  kill();
  if (in_ >= 0) close(in_);
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

void ChildProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

void ChildProcess::writeStdin(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(in_, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool ChildProcess::waitFor(std::string_view text, std::chrono::milliseconds limit, size_t from) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (collected_.size() >= from && collected_.find(text, from) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::output() {
  std::lock_guard<std::mutex> lock(mu_);
  return collected_;
}

size_t ChildProcess::outputSize() {
  std::lock_guard<std::mutex> lock(mu_);
  return collected_.size();
}

}  // namespace tls::testing
