#pragma once
// The command filter of a measurement source: which commands a caller may
// send to the connected device. Pure: the device's properties come in as a
// context.
#include <optional>
#include <string>

#include "core/qx_types.h"

struct TCommandContext {
  uint32_t HardFeature = 0;
  int FirmwareVersion = -1;  // -1 until a version report was read; 0 disables the rule
  TQX_PeerType PeerType = ptUnknown;
  TQX_DeviceType DevType = QX_Serial;
  bool OptRawData = false;
};

// The reason the command is refused, or nothing when it may go to the device.
std::optional<std::string> CheckCommand(const TCommandContext& ctx, const std::string& cmd);

// The login command: $85 $12 + the password and a random number scrambled
// as the devices expect (core/login_scramble.h).
std::string BuildLoginCommand(uint32_t Password, uint32_t random31);
