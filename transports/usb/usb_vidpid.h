#pragma once
// The vendor and product id tests that decide whether a USB device is one of
// the maker's and which controller it carries:
//
//   IsHidVidPid   the maker's own vendor id with product 3 (application) or 4
//                 (boot loader); or the shared vendor id with the HID
//                 boot-loader product id
//   IsCdcVidPid   the shared vendor id with the CDC product id (ColdFire peer)
//   IsEspVidPid   $303A:$4001 (the ESP chip maker's generic ids); or the
//                 shared vendor id with the ESP product id
//
// Exact 16-bit comparisons, no ranges or masks. The values come from
// usb_ids.h (build-time constants, also behind the udev rules). Tests install
// ids of their own with SetActiveUsbIds, so no test depends on the build's.
#include <cstdint>
#include <string>

// The five values that identify the maker's devices ($303A:$4001 is fixed).
struct TUsbIds {
  uint16_t MakerVid = 0;          // product ids 3 and 4 under it are fixed
  uint16_t SharedVid = 0;
  uint16_t SharedCdcPid = 0;      // CDC device, ColdFire peer
  uint16_t SharedHidBootPid = 0;  // HID boot loader
  uint16_t SharedEspPid = 0;      // CDC device, ESP peer
};

// The values of usb_ids.h.
TUsbIds BuildUsbIds();
// The ids the tests below use: the build's unless a test installed others.
TUsbIds ActiveUsbIds();
// Installs ids for the whole process; returns the previous ones. For tests.
TUsbIds SetActiveUsbIds(const TUsbIds& ids);

bool IsHidVidPid(uint16_t VID, uint16_t PID, const TUsbIds& ids);
bool IsCdcVidPid(uint16_t VID, uint16_t PID, const TUsbIds& ids);
bool IsEspVidPid(uint16_t VID, uint16_t PID, const TUsbIds& ids);
// The same with ActiveUsbIds().
bool IsHidVidPid(uint16_t VID, uint16_t PID);
bool IsCdcVidPid(uint16_t VID, uint16_t PID);
bool IsEspVidPid(uint16_t VID, uint16_t PID);

// A USB name or device-change name ("...VID_1234&PID_0F10#..."): the 4 hex
// digits after the first "VID_" and after the first "PID_" (0 when missing or
// not hexadecimal) pass one of the three tests.
bool IsOwnUsbVidPid(const std::string& name);
