// The command line of the one executable: option syntax, usage text and exit statuses.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace app {

struct Options {
  bool helper = false;
  std::string addr = "127.0.0.1:0";
  std::string token;
  std::string tokenFile;
  int64_t guiPid = 0;
  bool daemon = false;
  bool outside = false;  // start the program of `rest` outside the tunnel
  bool hidden = false;  // GUI mode: the window starts hidden
  std::vector<std::string> rest;  // arguments after the first one that is not an option
};

// Parsing did not yield options: print `text` (to standard output for help, standard error
// otherwise) and exit with `status`.
struct UsageExit {
  int status;
  std::string text;
};

// `args` are the process arguments after the program name.
std::variant<Options, UsageExit> parseCommandLine(const std::vector<std::string>& args);

// Every option with its usage text and default.
std::string usageText();

}  // namespace app
