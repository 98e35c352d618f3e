/*
 * Turns a socket error number and message into the text shown for one of three reporting contexts.
 * Connection-loss numbers give a fixed sentence for each context, and the host-unreachable number
 * gives one shared sentence. Every other number gives a context prefix, the number and the message
 * flattened to one line.
 */
#include "transports/network/socket_error_text.h"

#include "core/text_utils.h"
#include "platform/socket_error.h"

std::string SocketErrorText(TSocketErrorContext context, int number, const std::string& message) {
  switch (number) {
    case platform::kSocketConnReset:
    case platform::kSocketTimedOut:
    case platform::kSocketConnRefused:
      switch (context) {
        case TSocketErrorContext::NetworkDevice: return "No connection to network device";
        case TSocketErrorContext::DataServer: return "No connection to data server";
        case TSocketErrorContext::Receiver: return "No connection to TCP-Server";
      }
      // A context outside the three enumerators leaves the inner switch and gets the generic text
      // below.
      break;
    case platform::kSocketHostUnreachable:
      return "No connection to network";
    default:
      break;
  }
  const std::string text = ReplaceLineBreaks(message, ' ');
  const std::string n = std::to_string(number);
  switch (context) {
    case TSocketErrorContext::NetworkDevice: return "NetworkDevice.SocketError(" + n + "): " + text;
    case TSocketErrorContext::DataServer: return "SocketError(" + n + "): " + text;
    case TSocketErrorContext::Receiver: return "TcpReceiver.SocketError(" + n + "): " + text;
  }
  return "SocketError(" + n + "): " + text;
}
