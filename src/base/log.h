// Log lines: local time "YYYY/MM/DD HH:MM:SS", a blank, the text; to standard error, one write
// per line, safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// A destination for log texts (without time stamp or line feed); lets tests capture lines.
using Logger = std::function<void(std::string_view text)>;

// Writes one line to standard error.
void logLine(std::string_view text);

// The line as logLine writes it, with the time stamp for `when` in local time and a final "\n".
std::string stampLine(std::chrono::system_clock::time_point when, std::string_view text);

// The logger that writes to standard error.
Logger stderrLogger();

}  // namespace base
