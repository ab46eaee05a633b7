#include "backend/settings.h"

#include <cstdlib>

#include "backend/text.h"

#ifndef QV_API_HOST
#error "QV_API_HOST must be set by the build"
#endif
#ifndef QV_API_PIN
#error "QV_API_PIN must be set by the build"
#endif
#ifndef QV_DEV_OVERRIDES
#error "QV_DEV_OVERRIDES must be set by the build"
#endif

namespace backend {
namespace {

std::string envOr(const char* name, std::string fallback) {
  if (!QV_DEV_OVERRIDES) return fallback;
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  std::string trimmed = trimSpace(v);
  return trimmed.empty() ? fallback : trimmed;
}

}  // namespace

Settings defaultSettings() {
  Settings s;
  s.primaryHost = envOr("QUORVANTIS_API_HOST", QV_API_HOST);
  s.pinnedAddress = envOr("QUORVANTIS_API_PIN", QV_API_PIN);
  s.caFile = envOr("QUORVANTIS_CA_FILE", "");
  return s;
}

}  // namespace backend
