// Browser-shaped ClientHello profiles. A profile makes a fresh ClientHello record and the private
// keys of its key shares; the client then lets its caller edit and rebuild it before sending.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "tls/client_hello.h"
#include "tls/crypto.h"

namespace tls {

// A ClientHello fingerprint, named by client and version ("Chrome", "133").
struct Fingerprint {
  std::string client = "Chrome";
  std::string version = "133";
};

struct ProfileOptions {
  std::string serverName;  // SNI; an IP literal or an empty name sends none, as browsers do
  // Whether to generate the X25519MLKEM768 share. This client has no ML-KEM decapsulation: the
  // share is shaped like a real one (a well-formed ML-KEM-768 encapsulation key and an X25519
  // public key) so the message looks like the browser's, and a server that selects the group ends
  // the handshake with an error. When false, the group is still listed nowhere and the message is
  // byte for byte what generating the share and then removing the group would give: the share's
  // random bytes are drawn last, after everything else of the message.
  bool hybridShare = true;
};

// The private key behind one key share entry.
struct KeySharePrivate {
  uint16_t group = 0;
  X25519Key key;
};

struct BuiltHello {
  ClientHello hello;
  std::vector<KeySharePrivate> keys;  // only groups this client can complete (X25519)
};

// The named profile, or an error for an unknown fingerprint.
base::Result<BuiltHello> buildProfileHello(const Fingerprint& fp, const ProfileOptions& opts,
                                           const RandomSource& rng);

// Chrome 133 as it sends its first ClientHello on a fresh connection (client_hello_chrome.cc).
base::Result<BuiltHello> buildChrome133Hello(const ProfileOptions& opts, const RandomSource& rng);

// The signature schemes the Chrome profile lists, in its order.
const std::vector<uint16_t>& chromeSignatureAlgorithms();

}  // namespace tls
