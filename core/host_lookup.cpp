/*
 * Resolves a host name to its IPv4 addresses through the process resolver and returns each one as
 * dotted text from IPToStr. Resolver error codes become readable messages. GetHostIP reduces the
 * list to one address or an empty string.
 */
#include "core/host_lookup.h"

#include "core/ip_text.h"
#include "platform/resolver.h"

namespace {

// Known codes get a fixed name; any other code becomes "Err=" plus its number, e.g. 42 gives
// "Err=42".
std::string lookupErrorText(int error) {
  switch (error) {
    case 10036:
      return "WSAEInProgress";
    case 10050:
      return "WSAENetDown";
    case 10093:
      return "WSANotInitialised";
    case platform::kHostNotFound:
      return "Host not found";
    default:
      return "Err=" + std::to_string(error);
  }
}

}  // namespace

std::optional<std::vector<std::string>> GetHostIPs(const std::string& HostName, std::string& ErrorMsg) {
  // Cleared first, so a successful lookup always leaves ErrorMsg empty.
  ErrorMsg.clear();
  // The resolver takes a C string: a NUL would silently cut the name short.
  if (HostName.find('\0') != std::string::npos) {
    ErrorMsg = lookupErrorText(platform::kHostNotFound);
    return std::nullopt;
  }
  platform::ResolveResult r = platform::resolver().resolveIPv4(HostName);
  if (r.error != 0) {
    ErrorMsg = lookupErrorText(r.error);
    return std::nullopt;
  }
  std::vector<std::string> list;
  list.reserve(r.addresses.size());
  for (uint32_t ip : r.addresses) list.push_back(IPToStr(ip));
  return list;
}

void GetHostIP(const std::string& HostName, std::string& IP) {
  std::string err;
  auto list = GetHostIPs(HostName, err);
  // Failure, an empty list and a list of several addresses all give an empty IP, and the error
  // text is dropped.
  IP = (list && list->size() == 1) ? list->front() : std::string();
}
