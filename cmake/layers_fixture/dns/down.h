// Allowed: its own folder and those below.
#pragma once
#include <vector>
#include "base/result.h"
#include "vlessmini/codec/hex.h"
#include "vlessmini/dns/dns.h"
  #  include "vlessmini/relay/flow_env.h"
