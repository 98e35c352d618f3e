#pragma once
// Report lengths of a HID device, taken from its report descriptor.
//
// hidraw tells nothing about report sizes, and the HID link sizes its report
// buffers the way the Windows HID capabilities do: the longest report of a
// kind plus one byte for the report id, which is present (as 0) even for a
// device that does not number its reports. This parser walks the descriptor's
// items and adds up Report Size x Report Count per Input, Output and Feature
// main item, per report id. It reads only inside the given bytes: a truncated
// or malformed descriptor is refused with a reason, never read past its end.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class HidReportKind : uint8_t { Input, Output, Feature };

// One report as declared by the descriptor.
struct HidReportInfo {
  HidReportKind kind = HidReportKind::Input;
  uint8_t id = 0;     // 0: declared before any Report ID item (an unnumbered device)
  uint32_t bits = 0;  // data bits, without the report-id byte
  uint32_t byteLength() const { return (bits + 7) / 8; }
};

struct HidReportLayout {
  bool numbered = false;               // the descriptor holds Report ID items
  std::vector<HidReportInfo> reports;  // in order of first declaration
  // Longest report of the kind + 1 (the report-id byte); 0 when there is none.
  uint32_t inputReportLength = 0;
  uint32_t outputReportLength = 0;
  uint32_t featureReportLength = 0;
};

struct HidDescriptorParse {
  bool ok = false;
  std::string error;  // why the descriptor was refused (empty when ok)
  HidReportLayout layout;
};

// Longest report (without its id byte) that is accepted; matches the largest
// report buffer the kernel's HID core handles.
constexpr uint32_t kHidMaxReportBytes = 16383;

// Parses a report descriptor (raw bytes). Refuses: an empty descriptor, an
// item whose data runs past the end, a Report ID of 0 or above 255, Pop
// without Push, a Push stack deeper than 16, End Collection without an open
// collection, a collection left open at the end, and a report longer than
// kHidMaxReportBytes. Long items, local items and unknown tags are skipped.
HidDescriptorParse ParseHidReportDescriptor(std::string_view descriptor);

}  // namespace platform
