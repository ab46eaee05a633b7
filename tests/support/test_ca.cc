#include "test_ca.h"

#include <fstream>

#include "base/rand_token.h"
#include "base/run.h"
#include "test_files.h"

namespace testsupport {
namespace {

bool isIP(const std::string& s) {
  if (s.find(':') != std::string::npos) return true;
  for (char c : s) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return !s.empty();
}

}  // namespace

TestCA::TestCA(const std::string& commonName) {
  auto token = base::randToken();
  dir_ = std::filesystem::temp_directory_path() /
         ("qv-ca-" + (token ? token->substr(0, 12) : std::string("x")));
  std::filesystem::create_directories(dir_);
  writeFile(dir_ / "ca.cnf",
            "[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n"
            "[dn]\nCN = " + commonName + "\n"
            "[ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier = hash\n");
  openssl({"req", "-x509", "-config", (dir_ / "ca.cnf").string(), "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir_ / "ca.key").string(),
           "-out", (dir_ / "ca.crt").string(), "-days", "2"});
}

TestCA::~TestCA() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool TestCA::openssl(const std::vector<std::string>& args) {
  base::RunOptions opts;
  opts.log = [](std::string_view) {};
  auto out = base::run("openssl", args, opts);
  if (out.err) {
    error_ = "openssl " + args[0] + ": " + out.err->message() + ": " + out.output;
    return false;
  }
  return true;
}

TestCA::Leaf TestCA::issue(const std::vector<std::string>& names) {
  if (!ok() || names.empty()) return {};
  int n = serial_++;
  std::string base = "leaf" + std::to_string(n);
  std::string san;
  for (const auto& name : names) {
    if (!san.empty()) san += ",";
    san += (isIP(name) ? "IP:" : "DNS:") + name;
  }
  auto cnf = dir_ / (base + ".cnf");
  writeFile(cnf, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + names[0] + "\n"
                 "[ext]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                 "extendedKeyUsage = serverAuth\nsubjectAltName = " + san + "\n"
                 "authorityKeyIdentifier = keyid\n");
  Leaf leaf{(dir_ / (base + ".crt")).string(), (dir_ / (base + ".key")).string()};
  auto csr = (dir_ / (base + ".csr")).string();
  if (!openssl({"req", "-new", "-config", cnf.string(), "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", leaf.key, "-out", csr})) {
    return {};
  }
  if (!openssl({"x509", "-req", "-in", csr, "-CA", caFile(), "-CAkey", (dir_ / "ca.key").string(),
                "-set_serial", std::to_string(1000 + n), "-days", "2", "-extfile", cnf.string(),
                "-extensions", "ext", "-out", leaf.cert})) {
    return {};
  }
  return leaf;
}

}  // namespace testsupport
