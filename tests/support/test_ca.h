// TestCA: a throw-away certificate authority for tests that need real TLS. It lives in a temporary
// folder (removed with the object) and issues server certificates for names and IP addresses.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class TestCA {
 public:
  struct Leaf {
    std::string cert;  // PEM certificate file
    std::string key;   // PEM private key file
  };

  // Makes the CA; check ok() (openssl must be on PATH).
  explicit TestCA(const std::string& commonName = "Quorvantis Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The CA certificate (PEM), to be trusted by clients.
  std::string caFile() const { return (dir_ / "ca.crt").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // A server certificate for `names`: DNS names, or IP addresses (v4 or v6). On failure the
  // paths are empty and error() says why.
  Leaf issue(const std::vector<std::string>& names);

 private:
  bool openssl(const std::vector<std::string>& args);

  std::filesystem::path dir_;
  std::string error_;
  int serial_ = 1;
};

}  // namespace testsupport
