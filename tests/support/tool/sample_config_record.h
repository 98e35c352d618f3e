#pragma once
// A configuration record as a device reports it, for the window tests.
#include "tool/engine/flash_variables.h"

namespace testsupport {

inline TQX_FlashVariables SampleConfigRecord(bool esp) {
  TQX_FlashVariables r;
  if (esp)
    r.ClearESP();
  else
    r.Clear();
  r.updated = true;
  r.IPAddress = "192.168.1.5";
  r.Subnetmask = "255.255.255.0";
  r.Gateway = "192.168.1.1";
  r.NickName = "lab";
  r.CANRxID = 0x80000123u;
  r.CANTxID = 0x124;
  r.HardFeature = esp ? 0x0028 : 0x0001;  // ESP: serial and CAN
  r.HardFeature32 = esp ? 0x5D000028u : 0;
  r.ReservedInt9 = 1152;
  r.PPI = 9u << 16;
  return r;
}

}  // namespace testsupport
