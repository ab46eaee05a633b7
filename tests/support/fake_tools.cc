#include "fake_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_files.h"

namespace testsupport {
namespace fs = std::filesystem;
namespace {

// A literal for the shell: single-quoted, with embedded quotes closed and reopened.
std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out;
}

}  // namespace

FakeTools::FakeTools() {
  std::string tmpl = (fs::temp_directory_path() / "qv-fake-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  bin_ = dir_ / "bin";
  fs::create_directories(bin_);
  fs::create_directories(dir_ / "calls");
  const char* old = std::getenv("PATH");
  hadPath_ = old != nullptr;
  oldPath_ = old ? old : "";
  std::string path = bin_.string() + (old ? ":" + oldPath_ : "");
  ::setenv("PATH", path.c_str(), 1);
}

FakeTools::~FakeTools() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeTools::add(const std::string& name, FakeReply reply) {
  for (auto& t : tools_) {
    if (t.name == name) {
      t = Tool{name, std::move(reply), {}};
      write(t);
      return;
    }
  }
  tools_.push_back(Tool{name, std::move(reply), {}});
  write(tools_.back());
}

void FakeTools::on(const std::string& name, const std::vector<std::string>& argsPrefix,
                   FakeReply reply) {
  for (auto& t : tools_) {
    if (t.name == name) {
      t.rules.push_back(Rule{argsPrefix, std::move(reply)});
      write(t);
      return;
    }
  }
  tools_.push_back(Tool{name, {}, {Rule{argsPrefix, std::move(reply)}}});
  write(tools_.back());
}

// The script records its call (argument count, then each argument NUL-terminated) in its own file
// and in the shared log, then picks the first rule whose prefix matches, argument by argument.
void FakeTools::write(const Tool& t) {
  fs::path data = dir_ / "data" / t.name;
  fs::create_directories(data);
  auto replyCode = [&](const FakeReply& r, const std::string& id) {
    writeFile(data / (id + ".out"), r.out);
    writeFile(data / (id + ".err"), r.err);
    std::string s;
    if (r.sleep.count() > 0) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%.3f", r.sleep.count() / 1000.0);
      s += "  /bin/sleep " + std::string(secs) + "\n";
    }
    if (!r.run.empty()) s += "  " + r.run + "\n";
    s += "  /bin/cat " + shq((data / (id + ".out")).string()) + "\n";
    s += "  /bin/cat " + shq((data / (id + ".err")).string()) + " >&2\n";
    s += "  exit " + std::to_string(r.status) + "\n";
    return s;
  };

  std::string script = "#!/bin/sh\n";
  std::string calls = shq((dir_ / "calls" / t.name).string());
  std::string all = shq((dir_ / "calls" / "_all").string());
  script += "{ printf '%d\\0' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >> " +
            calls + "\n";
  script += "{ printf '%d\\0%s\\0' $(($# + 1)) " + shq(t.name) +
            "; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >> " + all + "\n";
  for (size_t i = 0; i < t.rules.size(); ++i) {
    const auto& r = t.rules[i];
    std::string cond = "[ \"$#\" -ge " + std::to_string(r.prefix.size()) + " ]";
    for (size_t k = 0; k < r.prefix.size(); ++k) {
      cond += " && [ \"${" + std::to_string(k + 1) + "}\" = " + shq(r.prefix[k]) + " ]";
    }
    script += "if " + cond + "; then\n" + replyCode(r.reply, "rule" + std::to_string(i)) + "fi\n";
  }
  script += replyCode(t.fallback, "default");
  fs::path exe = bin_ / t.name;
  writeFile(exe, script);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

namespace {
std::vector<std::vector<std::string>> parseCalls(const std::string& raw) {
  std::vector<std::vector<std::string>> out;
  size_t i = 0;
  auto next = [&](std::string& s) {
    size_t z = raw.find('\0', i);
    if (z == std::string::npos) return false;
    s = raw.substr(i, z - i);
    i = z + 1;
    return true;
  };
  std::string count;
  while (next(count)) {
    std::vector<std::string> args(static_cast<size_t>(std::stoul(count)));
    for (auto& a : args) {
      if (!next(a)) return out;
    }
    out.push_back(std::move(args));
  }
  return out;
}
}  // namespace

std::vector<std::vector<std::string>> FakeTools::calls(const std::string& name) const {
  return parseCalls(readFile(dir_ / "calls" / name));
}

std::vector<std::string> FakeTools::callLines(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& c : calls(name)) out.push_back(join(c));
  return out;
}

std::vector<std::string> FakeTools::allCallLines() const {
  std::vector<std::string> out;
  for (const auto& c : parseCalls(readFile(dir_ / "calls" / "_all"))) out.push_back(join(c));
  return out;
}

void FakeTools::clearCalls() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ / "calls", ec)) fs::remove(e.path(), ec);
}

}  // namespace testsupport
