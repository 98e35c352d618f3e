/*
 * Decides whether a USB vendor and product id pair, or a device name that embeds one, belongs to
 * one of the maker's devices. The pair is compared against a process-wide id set, which starts as
 * the build's constants and can be replaced under a single mutex. The two-argument tests and
 * IsOwnUsbVidPid each take a copy of that set before comparing, so a replacement made during a
 * call never mixes old and new values.
 */
#include "transports/usb/usb_vidpid.h"

#include <mutex>

#include "core/number_text.h"
#include "transports/usb/usb_ids.h"

namespace {

// Function-local statics are built on first use, and C++ makes that first initialisation
// thread-safe.
std::mutex& idsLock() {
  static std::mutex m;
  return m;
}

TUsbIds& activeIds() {
  static TUsbIds ids = BuildUsbIds();
  return ids;
}

// The four hex digits after the first tag in name; 0 when missing or not hex.
uint16_t idAfter(const std::string& name, const char* tag) {
  const size_t at = name.find(tag);
  if (at == std::string::npos) return 0;
  // The + 4 skips the tag itself, since both callers pass four-character tags. For example,
  // "VID_1234&PID_0F10" finds "VID_" at 0 and reads characters 4..7, giving 0x1234.
  const size_t from = at + 4;
  // A tag too close to the end to be followed by four characters yields 0.
  if (name.size() < from + 4) return 0;
  unsigned v = 0;
  for (size_t i = from; i < from + 4; ++i) {
    const int d = HexDigitValue(name[i]);
    // A single non-hex character makes the whole id 0, never a partial value.
    if (d < 0) return 0;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

TUsbIds BuildUsbIds() {
  return TUsbIds{kUsbMakerVid, kUsbSharedVid, kUsbSharedCdcPid, kUsbSharedHidBootPid, kUsbSharedEspPid};
}

TUsbIds ActiveUsbIds() {
  std::lock_guard<std::mutex> lock(idsLock());
  return activeIds();
}

TUsbIds SetActiveUsbIds(const TUsbIds& ids) {
  std::lock_guard<std::mutex> lock(idsLock());
  // The old set is returned so a test can put it back when it finishes.
  TUsbIds previous = activeIds();
  activeIds() = ids;
  return previous;
}

bool IsHidVidPid(uint16_t VID, uint16_t PID, const TUsbIds& ids) {
  if (VID == ids.MakerVid && (PID == kUsbMakerHidPid || PID == kUsbMakerHidBootPid)) return true;
  return VID == ids.SharedVid && PID == ids.SharedHidBootPid;
}

bool IsCdcVidPid(uint16_t VID, uint16_t PID, const TUsbIds& ids) {
  return VID == ids.SharedVid && PID == ids.SharedCdcPid;
}

bool IsEspVidPid(uint16_t VID, uint16_t PID, const TUsbIds& ids) {
  if (VID == kUsbEspVid && PID == kUsbEspPid) return true;
  return VID == ids.SharedVid && PID == ids.SharedEspPid;
}

bool IsHidVidPid(uint16_t VID, uint16_t PID) { return IsHidVidPid(VID, PID, ActiveUsbIds()); }
bool IsCdcVidPid(uint16_t VID, uint16_t PID) { return IsCdcVidPid(VID, PID, ActiveUsbIds()); }
bool IsEspVidPid(uint16_t VID, uint16_t PID) { return IsEspVidPid(VID, PID, ActiveUsbIds()); }

bool IsOwnUsbVidPid(const std::string& name) {
  const uint16_t vid = idAfter(name, "VID_");
  const uint16_t pid = idAfter(name, "PID_");
  // One snapshot serves all three tests, so they judge the pair against the same ids.
  const TUsbIds ids = ActiveUsbIds();
  return IsHidVidPid(vid, pid, ids) || IsCdcVidPid(vid, pid, ids) || IsEspVidPid(vid, pid, ids);
}
