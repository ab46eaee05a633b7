// Errors that connection reads and writes give. Each is one value recognised by identity
// (err.Is(errEOF())), so callers can tell the end of a stream from a failure.
#pragma once

#include "base/error.h"

namespace netstack {

// The app closed its sending direction and every byte before it has been read. Text "EOF".
const base::Error& errEOF();
// The read deadline passed. Text "i/o timeout".
const base::Error& errDeadline();
// The connection was closed on our side (Close, or the stack shut down).
const base::Error& errClosed();
// The app reset the connection, or the stack gave up on it.
const base::Error& errReset();

}  // namespace netstack
