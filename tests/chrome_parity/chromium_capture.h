// Captures the first ClientHello that headless Chromium sends to a local listener. Chromium runs
// with a fresh profile in a temporary folder (its HOME too, so nothing of the machine's user
// profile is read or written), in a process group of its own; every way out kills that group and
// anything still running from the temporary folder, then removes the folder.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "hello_view.h"

namespace chrome_parity {

constexpr const char* kChromiumPath = "/usr/bin/chromium";

struct Capture {
  HelloView hello;
  Bytes wire;  // the records as received, up to the end of the ClientHello
};

// Opens https://<serverName>:<port>/ with the name mapped to 127.0.0.1, so the hello carries that
// name as its SNI. `limit` bounds the whole capture, Chromium's start included.
base::Result<Capture> captureChromiumHello(const std::string& serverName,
                                           std::chrono::milliseconds limit);

}  // namespace chrome_parity
