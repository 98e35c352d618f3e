#pragma once
// Socket failures as Winsock-style numbers, so the texts that callers build
// from them ("No connection to ...", "SocketError(n): ...") are the same on
// every platform.
//
// Decision: the TCP layer reports failures as values (IoResult in
// tcp_connection.h, carrying a SocketError), never as exceptions. Callers run
// on server and request threads, where nothing may escape, and every Part
// that uses the layer branches on "timed out", "closed by the peer" and
// "socket error n" anyway.
#include <string>

namespace platform {

// The Winsock numbers callers compare with.
inline constexpr int kSocketNetUnreachable = 10051;   // ENETUNREACH
inline constexpr int kSocketConnAborted = 10053;      // ECONNABORTED
inline constexpr int kSocketConnReset = 10054;        // ECONNRESET, EPIPE
inline constexpr int kSocketTimedOut = 10060;         // ETIMEDOUT
inline constexpr int kSocketConnRefused = 10061;      // ECONNREFUSED
inline constexpr int kSocketHostUnreachable = 10065;  // EHOSTUNREACH

// A failed socket operation: the mapped number and the system's text.
struct SocketError {
  int code = 0;         // Winsock-style number, or the errno value itself
  std::string message;  // strerror text of the errno, line breaks as blanks
};

// The Winsock-style number of an errno value from a socket call; errno values
// without a counterpart keep their number.
int SocketErrorCode(int errnoValue);
// The system's text of an errno value, on one line.
std::string SocketErrorMessage(int errnoValue);
// Both at once.
SocketError SocketErrorFromErrno(int errnoValue);
// The failure of a bind to a port that another socket holds.
bool IsAddressInUse(const SocketError& e);

}  // namespace platform
