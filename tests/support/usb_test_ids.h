#pragma once
// USB ids for tests: tests never depend on the build's ids (usb_ids.h).
//
//   testsupport::ScopedUsbIds ids;   // kTestUsbIds active for this scope
//   IsCdcVidPid(testsupport::kTestUsbIds.SharedVid, testsupport::kTestUsbIds.SharedCdcPid);  // true
//
// Header-only; a test that uses it links the USB transport.
#include "transports/usb/usb_vidpid.h"

namespace testsupport {

inline constexpr TUsbIds kTestUsbIds{
    .MakerVid = 0xA0A0,
    .SharedVid = 0xB0B0,
    .SharedCdcPid = 0x0C01,
    .SharedHidBootPid = 0x0C02,
    .SharedEspPid = 0x0C03,
};

// Installs ids (kTestUsbIds by default) for its scope.
class ScopedUsbIds {
 public:
  explicit ScopedUsbIds(const TUsbIds& ids = kTestUsbIds) : previous_(SetActiveUsbIds(ids)) {}
  ~ScopedUsbIds() { SetActiveUsbIds(previous_); }
  ScopedUsbIds(const ScopedUsbIds&) = delete;
  ScopedUsbIds& operator=(const ScopedUsbIds&) = delete;

 private:
  TUsbIds previous_;
};

}  // namespace testsupport
