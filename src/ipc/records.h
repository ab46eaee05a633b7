// The records that travel between the GUI and the helper, and their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "session/params.h"

namespace ipc {

// The connect record is session::Params, body of POST "/connect". Its keys are written in the
// order of the record and always present, except "bypass", written only when it holds an entry
// (older helpers ignore it; without it nothing bypasses the tunnel), and "stay_connected",
// written only when true; on reading, unknown keys are
// ignored and missing ones leave the zero value.
//
// The bypass rules, the object of the connect record's "bypass" and the whole body of POST
// "/bypass": {"domains":[...],"networks":[...],"tunnel_domains":[...],"tunnel_networks":[...]},
// every key optional. Decoding checks only the JSON types; the entries are checked where the
// record enters the helper (params_check.h).

// The answer of "/status".
struct StatusResponse {
  std::string state;     // "state": "disconnected" or "connected"
  int64_t since = 0;     // "since": Unix seconds, 0 when not connected
  uint64_t rxBytes = 0;  // "rx_bytes"
  uint64_t txBytes = 0;  // "tx_bytes"
  std::string stats;     // "stats": the engine's statistics JSON as a string, or ""
  // "blocked", written only when true: the kill switch holds traffic because the tunnel does
  // not carry it (the engine stopped); older GUIs ignore the key.
  bool blocked = false;
  // "health", written only while connected: whether the tunnel carries traffic now. "ok",
  // "no_network" (no physical route: the session waits for one), "recovering" (moving to a new
  // network, or back from sleep until a dial reaches the server), "server_unreachable" (the recent
  // dials to the server failed). Older GUIs ignore it.
  std::string health{};
  // "restored", written only when true: the helper brought this session up by itself at its
  // start, from the record a connect with "stay_connected" left. Older GUIs ignore it.
  bool restored = false;

  bool operator==(const StatusResponse&) const = default;
};

base::Json toJson(const session::Params& p);
base::Json toJson(const session::Bypass& b);
base::Json toJson(const StatusResponse& s);
// {"ok":true}, the plain success answer.
base::Json okJson();

// Decodes one JSON text. Errors carry the decoder's text ("EOF" for an empty text, syntax errors,
// type mismatches).
base::Result<session::Params> decodeParams(std::string_view text);
base::Result<session::Bypass> decodeBypass(std::string_view text);
base::Result<StatusResponse> decodeStatus(std::string_view text);

}  // namespace ipc
