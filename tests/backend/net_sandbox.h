// The test process moves itself into a network and mount namespace of its own before any test
// runs: only a loopback interface, port 443 free on every 127.0.0.0/8 address, its own /etc/hosts
// and an /etc/resolv.conf pointing at a closed port (so other names fail at once). The host's
// network is never touched, and everything vanishes with the process.
#pragma once

#include <string>

namespace testsupport {

// Call once, before any thread starts. Empty on success, else why it failed.
std::string enterNetSandbox(const std::string& hostsFile);

}  // namespace testsupport
