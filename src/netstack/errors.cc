#include "netstack/errors.h"

namespace netstack {

const base::Error& errEOF() {
  static const base::Error e("EOF");
  return e;
}

const base::Error& errDeadline() {
  static const base::Error e("i/o timeout");
  return e;
}

const base::Error& errClosed() {
  static const base::Error e("use of closed network connection");
  return e;
}

const base::Error& errReset() {
  static const base::Error e("connection reset by peer");
  return e;
}

}  // namespace netstack
