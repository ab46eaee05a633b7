// The connect record of a server, as the helper's door hands it to the engine: the server's
// texts as given (nothing is checked here, so a test may hand the engine bad ones), every other
// field at its default.
#pragma once

#include <string>
#include <utility>

#include "session/params.h"

namespace testsupport {

inline session::Params connectRecord(std::string host, int port, std::string uuid,
                                     std::string key, std::string shortID,
                                     std::string serverName) {
  session::Params p;
  p.host = std::move(host);
  p.port = port;
  p.uuid = std::move(uuid);
  p.publicKey = std::move(key);
  p.shortID = std::move(shortID);
  p.serverName = std::move(serverName);
  return p;
}

}  // namespace testsupport
