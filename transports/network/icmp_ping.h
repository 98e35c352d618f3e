#pragma once
// ICMP echo to a device: PingIP and its helpers, over the process's pinger
// (platform/ping.h; tests install tests/support/fake_pinger.h).
//
// Every ping reports its own status: the Status out-parameter, and the
// calling thread's LastPingStatus(). There is no process-wide status that
// another thread's ping could overwrite between a ping and its caller's read.
// Pings from several threads may run at the same time (each has its own
// socket in the platform layer).
#include <cstdint>
#include <string>

// The time-out every caller passes.
inline constexpr uint32_t kPingTimeoutMs = 1500;

// LastPingStatus values besides the IP_STATUS numbers: the ping could not be
// sent (no ICMP socket allowed in this process, or no valid address).
inline constexpr int kPingStatusNotSent = -1;
// The status of a ping that got its echo (also an answered echo whose reply
// reports an ICMP error: see PingAddress).
inline constexpr int kPingStatusAnswered = 0;

// The text of an IP_STATUS number: 0 gives "", 11001..11018 and 11050 their
// texts, any other "Unknown status " + the number.
void IcmpStatusToText(uint32_t Status, std::string& Text);
std::string IcmpStatusToText(uint32_t Status);

// Dotted IPv4 text (blanks around it are ignored) to the address with the
// first number in the lowest byte; 0 for any text that is no IPv4 address.
// Never throws.
uint32_t IPStrToAddr(const std::string& IP);

// One echo to Address (first octet in the lowest byte), waiting at most
// TimeoutMs. True only when the echo was answered without an ICMP error.
//   answered:           status 0, ErrorMsg "" (or the status text when the
//                       network answered with an ICMP error: then False)
//   no answer in time:  status 11010, ErrorMsg its status text
//   send failed:        status = errno, ErrorMsg the system's text
//   no ICMP allowed:    status -1, ErrorMsg "" (nothing was sent)
bool PingAddress(uint32_t Address, uint32_t TimeoutMs, std::string& ErrorMsg, int* Status = nullptr);

// One echo to a dotted IPv4 address. Text that is no IPv4 address (host
// names too) gives False with "Not an ip address: " + text, status -1, and
// sends nothing. An unanswered echo gives "The request timed out.".
bool PingIP(const std::string& IP, uint32_t TimeoutMs, std::string& ErrorMsg, int* Status = nullptr);

// The status of the calling thread's last ping (-1 before its first).
int LastPingStatus();
