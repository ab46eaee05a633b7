// Only mentions a header above it.
// #include "vlessmini/wiring/engine.h"
#pragma once
