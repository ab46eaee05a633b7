// Sideways: dns/ and proxy/ do not include each other.
#pragma once
#include "vlessmini/proxy/vless.h"
