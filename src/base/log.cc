#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {

std::string stampLine(std::chrono::system_clock::time_point when, std::string_view text) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  return line;
}

void logLine(std::string_view text) {
  static std::mutex mu;
  std::string line = stampLine(std::chrono::system_clock::now(), text);
  std::lock_guard<std::mutex> lock(mu);
  // One fwrite of the whole line on an unbuffered stream is one write to the descriptor.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Logger stderrLogger() {
  return [](std::string_view text) { logLine(text); };
}

}  // namespace base
