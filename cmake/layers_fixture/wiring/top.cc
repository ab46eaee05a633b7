// The top may include every layer.
#include "vlessmini/codec/hex.h"
#include "vlessmini/dns/dns.h"
#include "vlessmini/engine/slots.h"
#include "vlessmini/proxy/vless.h"
#include "vlessmini/relay/flow_env.h"
