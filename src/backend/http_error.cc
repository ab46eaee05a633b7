#include "backend/http_error.h"

#include "base/format.h"

namespace backend {

base::Error newHTTPError(int status, std::string body) {
  std::string msg = base::cat("http ", status, ": ", body);
  return base::Error::WithDetail(std::move(msg), HTTPError{status, std::move(body)});
}

bool isClientHTTPError(const base::Error& err) {
  const HTTPError* h = err.As<HTTPError>();
  return h != nullptr && h->Status >= 400 && h->Status <= 499;
}

}  // namespace backend
