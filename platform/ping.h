#pragma once
// ICMP echo ("ping") to an IPv4 address, behind a process-wide backend that
// tests replace (tests/support/fake_pinger.h).
//
// The system backend uses a datagram ICMP socket where the system allows it
// (net.ipv4.ping_group_range covers the process's group), else a raw ICMP
// socket (root or CAP_NET_RAW). Where neither is allowed every ping returns
// Unavailable at once and nothing is sent. Pings may run on several threads
// at the same time; each call gets its own socket and its own reply.
#include <cstdint>
#include <string>

namespace platform {

// Status numbers of an echo, as the Windows ICMP functions report them (the
// texts callers show are keyed by them).
inline constexpr int kIpDestNetUnreachable = 11002;
inline constexpr int kIpDestHostUnreachable = 11003;
inline constexpr int kIpDestProtUnreachable = 11004;
inline constexpr int kIpDestPortUnreachable = 11005;
inline constexpr int kIpPacketTooBig = 11009;
inline constexpr int kIpRequestTimedOut = 11010;
inline constexpr int kIpBadRoute = 11012;
inline constexpr int kIpTtlExpiredTransit = 11013;
inline constexpr int kIpTtlExpiredReassembly = 11014;
inline constexpr int kIpParameterProblem = 11015;
inline constexpr int kIpSourceQuench = 11016;
inline constexpr int kIpGeneralFailure = 11050;

struct PingResult {
  enum class Outcome {
    Echo,         // the host answered the echo: success
    IcmpError,    // the network answered with an ICMP error instead (status: 11002..11016, 11050)
    TimedOut,     // no answer in time (status 11010)
    Failed,       // the echo could not be sent (status: errno, message: its text)
    Unavailable,  // this process may open no ICMP socket; nothing was sent
  };
  Outcome outcome = Outcome::Unavailable;
  int status = 0;
  std::string message;       // for Failed only
  uint32_t roundTripMs = 0;  // for Echo and IcmpError

  bool answered() const { return outcome == Outcome::Echo; }
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  // One echo request to address (first octet in the lowest byte), waiting at
  // most timeoutMs for the answer.
  virtual PingResult ping(uint32_t address, uint32_t timeoutMs) = 0;
};

// The process's pinger: the system's unless a test installed another.
Pinger& pinger();
// Installs p (nullptr restores the system pinger); returns the previous one.
// The caller keeps p alive while installed.
Pinger* setPinger(Pinger* p);
Pinger& systemPinger();

}  // namespace platform
