#pragma once
// The one place where a socket error number becomes a user text, for the
// three components that report socket failures.
//
//   number               network device / data server / receiver
//   10054 10060 10061    "No connection to network device" / "... data server" / "... TCP-Server"
//   10065                "No connection to network" (all three)
//   any other n          "NetworkDevice.SocketError(n): " / "SocketError(n): " /
//                        "TcpReceiver.SocketError(n): " + message
#include <string>

enum class TSocketErrorContext { NetworkDevice, DataServer, Receiver };

// message: the failure's text (line breaks are turned into blanks here).
std::string SocketErrorText(TSocketErrorContext context, int number, const std::string& message);
