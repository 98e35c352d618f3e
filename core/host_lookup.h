#pragma once
// Host-name lookup (IPv4) through the process resolver (platform::resolver()).
#include <optional>
#include <string>
#include <vector>

// The host's addresses as dotted text, in resolver order, without duplicates;
// nullopt on failure with ErrorMsg set ("Host not found", "WSAEInProgress",
// "WSAENetDown", "WSANotInitialised" or "Err=" + number). ErrorMsg is empty
// on success. A name holding a NUL byte is not found.
std::optional<std::vector<std::string>> GetHostIPs(const std::string& HostName, std::string& ErrorMsg);
// IP := the only address when the host has exactly one; otherwise empty
// (no address, several addresses or failure).
void GetHostIP(const std::string& HostName, std::string& IP);
