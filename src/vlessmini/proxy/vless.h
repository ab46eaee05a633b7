// The proxy server parameters, the user id parser and the VLESS (version 0) request header.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "vlessmini/relay/flow_command.h"

namespace vlessmini {

using Uuid = std::array<uint8_t, 16>;

// The server a dial reaches and how it authenticates, with the texts of the connect record
// already decoded to bytes.
struct VlessConfig {
  std::string host;  // name or IPv4 address
  int port = 0;
  Uuid uuid{};
  std::array<uint8_t, 32> publicKey{};  // X25519
  std::array<uint8_t, 8> shortID{};     // decoded into the leading bytes, the rest zero
  std::string serverName;
};

inline constexpr uint8_t kAddressIPv4 = 1;
inline constexpr uint8_t kAddressDomain = 2;
inline constexpr uint8_t kAddressIPv6 = 3;

// Dashes anywhere are ignored; the rest must be exactly 32 hex digits. Errors: "expected 32 hex
// chars", or the hex decoder's error for a character that is not a digit.
base::Result<Uuid> parseUUID(std::string_view text);

// The request header naming the destination. An IP literal (IPv4, IPv4-mapped IPv6 sent as
// IPv4, or IPv6) goes as its address bytes; any other text goes unchanged as a domain name, which
// fails when it is empty or longer than the one-byte length field allows.
base::Result<base::Bytes> buildVLESSHeader(std::string_view host, uint16_t port, uint8_t command,
                                           const Uuid& uuid);

}  // namespace vlessmini
