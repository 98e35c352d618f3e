#pragma once
// The firmware field of an ESP device's version text ("... / FW: ZEB2-1.14
// 230405 / ..."), read by the report readers and by the transports, which
// learn the firmware from the version report that starts a session.
#include <string>

struct TEspFirmwareField {
  std::string text;       // after "FW: "
  std::string majorText;  // the digits before the dot (after the prefix and "-")
  std::string minorText;  // the leading digits after the dot
  std::string date;       // what follows the minor number, trimmed
  int major = -1;         // -1: no valid major number
  int minor = -1;         // -1: no valid minor number
};
// field is the text's third part (" / " between parts); false when it does
// not begin with "FW: ".
bool ParseEspFirmwareField(const std::string& field, TEspFirmwareField& out);
// The firmware number (major * 100 + minor) a version text names; 0 when it
// names none.
int EspVersionFirmwareNumber(const std::string& versionText);
