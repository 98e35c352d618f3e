#pragma once
// IPv4 addresses as the network layer passes them around: a uint32_t with the
// first number of the dotted text in the lowest byte (the resolver's form).
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Parses dotted decimal IPv4 text. Blanks and control characters around the
// text are ignored; inside it there must be exactly four parts of decimal
// digits, each 0 to 255 ("010" is 10). No other notation is accepted (no
// octal, hexadecimal or shortened forms, no host names).
bool ParseIPv4(std::string_view text, uint32_t& address);
// "a.b.c.d" of an address.
std::string IPv4ToText(uint32_t address);

// One end of a TCP connection.
struct SocketAddress {
  uint32_t ip = 0;  // first octet in the lowest byte
  uint16_t port = 0;

  std::string ipText() const { return IPv4ToText(ip); }
  // "a.b.c.d:port"
  std::string text() const { return ipText() + ":" + std::to_string(port); }
  bool operator==(const SocketAddress&) const = default;
};

}  // namespace platform
