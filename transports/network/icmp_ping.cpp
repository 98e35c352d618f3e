/*
 * Sends one ICMP echo through the platform pinger and turns its outcome into a success flag, a
 * status number and a message. PingIP checks the text, converts it with IPStrToAddr and calls
 * PingAddress, which maps each outcome to a status. The status is kept per thread for
 * LastPingStatus. IcmpStatusToText gives the messages for the status numbers.
 */
#include "transports/network/icmp_ping.h"

#include "core/ip_text.h"
#include "core/text_utils.h"
#include "platform/ping.h"

namespace {

// thread_local, so each thread reads only its own last ping.
thread_local int tLastPingStatus = kPingStatusNotSent;

}  // namespace

void IcmpStatusToText(uint32_t Status, std::string& Text) {
  switch (Status) {
    // Status 0 means success and clears the text.
    case 0: Text.clear(); return;
    case 11001: Text = "The reply buffer was too small."; return;
    case 11002: Text = "The destination network was unreachable."; return;
    case 11003: Text = "The destination host was unreachable."; return;
    case 11004: Text = "The destination protocol was unreachable."; return;
    case 11005: Text = "The destination port was unreachable."; return;
    case 11006: Text = "Insufficient IP resources were available."; return;
    case 11007: Text = "A bad IP option was specified."; return;
    case 11008: Text = "A hardware error occurred."; return;
    case 11009: Text = "The packet was too big."; return;
    case 11010: Text = "The request timed out."; return;
    case 11011: Text = "A bad request."; return;
    case 11012: Text = "A bad route."; return;
    case 11013: Text = "The time to live (TTL) expired in transit."; return;
    case 11014: Text = "The time to live expired during fragment reassembly."; return;
    case 11015: Text = "A parameter problem."; return;
    case 11016:
      Text = "Datagrams are arriving too fast to be processed and datagrams may have been discarded.";
      return;
    case 11017: Text = "An IP option was too big."; return;
    case 11018: Text = "A bad destination."; return;
    case 11050: Text = "A general failure. This error can be returned for some malformed ICMP packets."; return;
    // Any unlisted number still gets a text that names it.
    default: Text = "Unknown status " + std::to_string(Status); return;
  }
}

std::string IcmpStatusToText(uint32_t Status) {
  std::string text;
  IcmpStatusToText(Status, text);
  return text;
}

// Trims blanks, then returns 0 for invalid text and for any exception from the conversion.
uint32_t IPStrToAddr(const std::string& IP) {
  const std::string t = Trim(IP);
  if (!IsValidIPAddress(t)) return 0;
  try {
    return StrToIP(t);
  } catch (...) {
    return 0;
  }
}

bool PingAddress(uint32_t Address, uint32_t TimeoutMs, std::string& ErrorMsg, int* Status) {
  ErrorMsg.clear();
  // These defaults stand for Unavailable: nothing sent, status -1, false, empty message.
  int status = kPingStatusNotSent;
  bool result = false;
  try {
    const platform::PingResult r = platform::pinger().ping(Address, TimeoutMs);
    switch (r.outcome) {
      case platform::PingResult::Outcome::Echo:
        status = kPingStatusAnswered;
        result = true;
        break;
      case platform::PingResult::Outcome::IcmpError:
        // The echo call succeeded; its reply names the ICMP error.
        status = kPingStatusAnswered;
        ErrorMsg = IcmpStatusToText(static_cast<uint32_t>(r.status));
        break;
      case platform::PingResult::Outcome::TimedOut:
        // A time-out with no status of its own is reported as 11010.
        status = r.status != 0 ? r.status : 11010;
        ErrorMsg = IcmpStatusToText(static_cast<uint32_t>(status));
        break;
      case platform::PingResult::Outcome::Failed:
        status = r.status;
        ErrorMsg = r.message;
        break;
      case platform::PingResult::Outcome::Unavailable:
        break;
    }
  } catch (const std::exception& e) {
    // status keeps its value, -1 when the ping call itself threw.
    ErrorMsg = e.what();
    result = false;
  }
  // Stored on every path, so LastPingStatus matches the Status written next.
  tLastPingStatus = status;
  if (Status) *Status = status;
  return result;
}

bool PingIP(const std::string& IP, uint32_t TimeoutMs, std::string& ErrorMsg, int* Status) {
  ErrorMsg.clear();
  if (!IsValidIPAddress(IP)) {
    ErrorMsg = "Not an ip address: " + IP;
    tLastPingStatus = kPingStatusNotSent;
    if (Status) *Status = kPingStatusNotSent;
    return false;
  }
  int status = kPingStatusNotSent;
  const bool result = PingAddress(IPStrToAddr(IP), TimeoutMs, ErrorMsg, &status);
  // A timed-out ping gets the fixed time-out text whatever PingAddress set.
  if (!result && status == 11010) ErrorMsg = "The request timed out.";
  if (Status) *Status = status;
  return result;
}

int LastPingStatus() { return tLastPingStatus; }
