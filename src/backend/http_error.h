// HTTPError: a control-plane answer outside 200 to 299, kept reachable through wrapping so callers
// can tell a refusal by the service (4xx) from an unreachable endpoint.
#pragma once

#include <string>

#include "base/error.h"

namespace backend {

struct HTTPError {
  int Status = 0;
  // The trimmed response body for API calls; the status line text ("404 Not Found") for downloads.
  std::string Body;
};

// The error "http %d: %s" carrying the HTTPError as its detail.
base::Error newHTTPError(int status, std::string body);

// True when the error is, or wraps, an HTTPError with a status from 400 to 499.
bool isClientHTTPError(const base::Error& err);

}  // namespace backend
