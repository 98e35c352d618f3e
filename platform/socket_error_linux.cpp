/*
 * Maps errno values from socket calls to the Winsock-style numbers declared in the header and
 * pairs each with the system's one-line text.
 */
#include "platform/socket_error.h"

#include <cerrno>

#include "platform/system_error.h"

namespace platform {

int SocketErrorCode(int errnoValue) {
  switch (errnoValue) {
    case ECONNRESET:
    case EPIPE:
      return kSocketConnReset;
    case ETIMEDOUT:
      return kSocketTimedOut;
    case ECONNREFUSED:
      return kSocketConnRefused;
    case EHOSTUNREACH:
      return kSocketHostUnreachable;
    case ENETUNREACH:
      return kSocketNetUnreachable;
    case ECONNABORTED:
      return kSocketConnAborted;
    default:
      return errnoValue;
  }
}

std::string SocketErrorMessage(int errnoValue) { return SystemErrorText(errnoValue); }

SocketError SocketErrorFromErrno(int errnoValue) {
  return SocketError{SocketErrorCode(errnoValue), SocketErrorMessage(errnoValue)};
}

// EADDRINUSE has no case in the switch, so it keeps its own errno number, and this compares
// against exactly that.
bool IsAddressInUse(const SocketError& e) { return e.code == SocketErrorCode(EADDRINUSE); }

}  // namespace platform
