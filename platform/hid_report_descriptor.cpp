/*
 * Walks a HID report descriptor item by item, keeping the global Report Size, Report Count and
 * Report ID as it goes. On each Input, Output or Feature main item it adds size × count bits to
 * the entry for that kind and id. Push and Pop save and restore that global state on a bounded
 * stack. Collection and End Collection only keep a depth count, which must be back at zero at the
 * end. After the walk, each report's byte length plus one id byte raises the longest length of its
 * kind.
 */
#include "platform/hid_report_descriptor.h"

#include <algorithm>

namespace platform {

namespace {

// Item prefixes: bits 0-1 data size code, bits 2-3 type, bits 4-7 tag.
constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr int kTypeMain = 0, kTypeGlobal = 1;
constexpr int kMainInput = 0x8, kMainOutput = 0x9, kMainCollection = 0xA, kMainFeature = 0xB,
              kMainEndCollection = 0xC;
constexpr int kGlobalReportSize = 0x7, kGlobalReportId = 0x8, kGlobalReportCount = 0x9,
              kGlobalPush = 0xA, kGlobalPop = 0xB;
// Bounds the saved-state stack, so a run of Push items cannot grow memory without limit; the 17th
// nested Push is refused.
constexpr size_t kMaxPushDepth = 16;

// The part of the global item state that decides report lengths.
struct GlobalState {
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  // Stays 0 until a Report ID item is seen; values above 255 are refused, so the later cast to
  // uint8_t keeps the id whole.
  uint32_t reportId = 0;
};

// A refused parse keeps ok false and an empty layout; offset is where the offending item starts,
// or the descriptor size for the check made after the walk.
HidDescriptorParse Refuse(std::string why, size_t offset) {
  HidDescriptorParse r;
  r.error = std::move(why) + " at byte " + std::to_string(offset);
  return r;
}

}  // namespace

HidDescriptorParse ParseHidReportDescriptor(std::string_view descriptor) {
  const auto* p = reinterpret_cast<const uint8_t*>(descriptor.data());
  const size_t size = descriptor.size();
  if (size == 0) return Refuse("empty report descriptor", 0);

  HidReportLayout layout;
  GlobalState global;
  std::vector<GlobalState> pushed;
  size_t collectionDepth = 0;

  size_t pos = 0;
  while (pos < size) {
    const size_t itemStart = pos;
    const uint8_t prefix = p[pos++];
    if (prefix == kLongItemPrefix) {
      // Long item: data size byte, tag byte, data. No long item tag is defined.
      if (size - pos < 2) return Refuse("truncated long item", itemStart);
      // The length is one byte, so a long item carries at most 255 data bytes; the tag byte is
      // skipped unread.
      const size_t dataSize = p[pos];
      pos += 2;
      if (size - pos < dataSize) return Refuse("truncated long item", itemStart);
      pos += dataSize;
      continue;
    }
    static constexpr size_t kDataSizes[4] = {0, 1, 2, 4};
    // Size code 3 means four bytes, not three: prefix 0x27 (size code 3, global, tag 2) reads four
    // data bytes.
    const size_t dataSize = kDataSizes[prefix & 0x3];
    const int type = (prefix >> 2) & 0x3;
    const int tag = prefix >> 4;
    if (size - pos < dataSize) return Refuse("truncated item", itemStart);
    uint32_t value = 0;  // item data, unsigned little-endian
    // The data is zero-extended, so a one-byte Report Count of 0xFF reads as 255, never as a
    // negative number.
    for (size_t i = 0; i < dataSize; ++i) value |= static_cast<uint32_t>(p[pos + i]) << (8 * i);
    pos += dataSize;

    if (type == kTypeGlobal) {
      switch (tag) {
        case kGlobalReportSize: global.reportSize = value; break;
        case kGlobalReportCount: global.reportCount = value; break;
        case kGlobalReportId:
          // Checked on the full 32-bit value, so a two-byte Report ID of 256 is refused rather
          // than cut to 0.
          if (value == 0 || value > 255) return Refuse("invalid report id " + std::to_string(value), itemStart);
          global.reportId = value;
          layout.numbered = true;
          break;
        case kGlobalPush:
          if (pushed.size() >= kMaxPushDepth) return Refuse("push stack overflow", itemStart);
          // Saves size, count and id together, so the matching Pop also restores the report id.
          pushed.push_back(global);
          break;
        case kGlobalPop:
          if (pushed.empty()) return Refuse("pop without push", itemStart);
          global = pushed.back();
          pushed.pop_back();
          break;
        default: break;  // usage page, logical and physical ranges, units: no bearing on lengths
      }
    } else if (type == kTypeMain) {
      if (tag == kMainCollection) {
        ++collectionDepth;
      } else if (tag == kMainEndCollection) {
        if (collectionDepth == 0) return Refuse("end collection without collection", itemStart);
        --collectionDepth;
      } else if (tag == kMainInput || tag == kMainOutput || tag == kMainFeature) {
        const HidReportKind kind = tag == kMainInput    ? HidReportKind::Input
                                   : tag == kMainOutput ? HidReportKind::Output
                                                        : HidReportKind::Feature;
        // Main items that come before any Report ID item go to id 0.
        const auto id = static_cast<uint8_t>(global.reportId);
        // Keyed by kind and id: the same id under Input and under Feature counts as two reports,
        // and a repeated main item of one kind and id adds to the existing entry.
        auto it = std::find_if(layout.reports.begin(), layout.reports.end(),
                               [&](const HidReportInfo& r) { return r.kind == kind && r.id == id; });
        if (it == layout.reports.end()) {
          layout.reports.push_back(HidReportInfo{kind, id, 0});
          // Re-pointed at the new last element, because push_back may move the vector's storage.
          it = layout.reports.end() - 1;
        }
        // 64-bit sum: size and count are each below 2^32, so nothing wraps.
        const uint64_t bits = uint64_t{it->bits} + uint64_t{global.reportSize} * global.reportCount;
        // The limit applies to the running total of 16383 × 8 = 131064 bits; Report Size 8 with
        // Count 16384 gives 131072 bits and is refused.
        if (bits > uint64_t{kHidMaxReportBytes} * 8) return Refuse("report too long", itemStart);
        it->bits = static_cast<uint32_t>(bits);
      }
    }
    // Local items (usages, designators, strings) and reserved types do not size reports.
  }
  if (collectionDepth != 0) return Refuse("collection not closed", size);

  for (const HidReportInfo& r : layout.reports) {
    // The id byte is added whether or not the descriptor is numbered: 13 bits give byteLength 2
    // and a length of 3.
    const uint32_t withId = r.byteLength() + 1;
    uint32_t& length = r.kind == HidReportKind::Input    ? layout.inputReportLength
                       : r.kind == HidReportKind::Output ? layout.outputReportLength
                                                         : layout.featureReportLength;
    // Takes the maximum over all ids of the kind; a kind with no report keeps its length at 0.
    length = std::max(length, withId);
  }
  HidDescriptorParse result;
  result.ok = true;
  result.layout = std::move(layout);
  return result;
}

}  // namespace platform
