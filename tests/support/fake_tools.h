// Fake system tools for tests: a temporary bin/ folder of small executables that record each
// argument list they are called with and answer with canned output and exit status. While a
// FakeTools object lives, its folder is first on PATH for this process and the processes it starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct FakeReply {
  std::string out{};         // written to standard output
  std::string err{};         // written to standard error, after `out`
  int status = 0;            // exit status
  std::chrono::milliseconds sleep{0};  // waits this long before answering
  // Shell commands run before answering, with the call's arguments as "$@" (for a stand-in that
  // must also leave files behind, such as a tool that mounts or copies).
  std::string run{};
};

// A reply with the given output and exit status.
inline FakeReply says(std::string out, std::string err = "", int status = 0) {
  FakeReply r;
  r.out = std::move(out);
  r.err = std::move(err);
  r.status = status;
  return r;
}

class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Makes (or remakes) the tool `name` with a default reply.
  void add(const std::string& name, FakeReply reply = {});
  // A reply used instead of the default when the call's arguments begin with `argsPrefix`;
  // rules are tried in the order added.
  void on(const std::string& name, const std::vector<std::string>& argsPrefix, FakeReply reply);

  // Every argument list `name` was called with, in order.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  // Each call as the arguments joined by blanks, e.g. "-n add -host 1.2.3.4 192.168.1.1".
  std::vector<std::string> callLines(const std::string& name) const;
  // All calls of all tools in order, each as "name args…".
  std::vector<std::string> allCallLines() const;
  void clearCalls();

  const std::filesystem::path& bin() const { return bin_; }

 private:
  struct Rule {
    std::vector<std::string> prefix;
    FakeReply reply;
  };
  struct Tool {
    std::string name;
    FakeReply fallback;
    std::vector<Rule> rules;
  };
  void write(const Tool& t);

  std::filesystem::path dir_, bin_;
  std::string oldPath_;
  bool hadPath_ = false;
  std::vector<Tool> tools_;
};

}  // namespace testsupport
