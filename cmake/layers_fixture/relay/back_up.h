// Runs back up: the relays sit below dns/.
#pragma once
#include "vlessmini/dns/ad_domains.h"
