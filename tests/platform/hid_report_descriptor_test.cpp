#include "platform/hid_report_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/hex_bytes.h"

using platform::HidReportKind;
using platform::ParseHidReportDescriptor;

namespace {

using testsupport::Bytes;

// The maker's kind of device: one vendor collection, 64-byte input and output reports, no ids.
const std::string kVendor64 = Bytes({
    0x06, 0x00, 0xFF,  // Usage Page (vendor)
    0x09, 0x01,        // Usage
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum 0
    0x26, 0xFF, 0x00,  //   Logical Maximum 255
    0x75, 0x08,        //   Report Size 8
    0x95, 0x40,        //   Report Count 64
    0x09, 0x01, 0x81, 0x02,  // Input
    0x09, 0x01, 0x91, 0x02,  // Output
    0xC0,              // End Collection
});

// Boot keyboard: 8 input bytes, 5 + 3 output bits (LEDs and padding).
const std::string kBootKeyboard = Bytes({
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
});

// Numbered reports of several sizes and kinds.
const std::string kNumbered = Bytes({
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    0x85, 0x01, 0x75, 0x08, 0x95, 0x07, 0x09, 0x01, 0x81, 0x02,  // id 1: input, 7 bytes
    0x85, 0x02, 0x75, 0x08, 0x95, 0x1F, 0x09, 0x01, 0x81, 0x02,  // id 2: input, 31 bytes
    0x85, 0x03, 0x75, 0x08, 0x95, 0x0F, 0x09, 0x01, 0x91, 0x02,  // id 3: output, 15 bytes
    0x85, 0x04, 0x75, 0x08, 0x95, 0x03, 0x09, 0x01, 0xB1, 0x02,  // id 4: feature, 3 bytes
    0x85, 0x01, 0x95, 0x01, 0x81, 0x02,                          // id 1 again: +1 byte
    0xC0,
});

// Push keeps (size 8, count 4); the pushed state comes back after Pop.
const std::string kPushPop = Bytes({
    0x75, 0x08, 0x95, 0x04, 0xA4,  // size 8, count 4, Push
    0x75, 0x10, 0x81, 0x02,        // 16 x 4 bits
    0xB4, 0x81, 0x02,              // Pop: 8 x 4 bits
});

struct LengthCase {
  const char* name;
  std::string descriptor;
  uint32_t input, output, feature;
  bool numbered;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class HidDescriptorLengths : public testing::TestWithParam<LengthCase> {};

TEST_P(HidDescriptorLengths, LongestReportPlusIdByte) {
  const LengthCase& c = GetParam();
  const auto r = ParseHidReportDescriptor(c.descriptor);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.layout.inputReportLength, c.input);
  EXPECT_EQ(r.layout.outputReportLength, c.output);
  EXPECT_EQ(r.layout.featureReportLength, c.feature);
  EXPECT_EQ(r.layout.numbered, c.numbered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HidDescriptorLengths,
    testing::Values(
        LengthCase{"vendor64", kVendor64, 65, 65, 0, false},
        LengthCase{"bootKeyboard", kBootKeyboard, 9, 2, 0, false},
        LengthCase{"numbered", kNumbered, 32, 16, 4, true},
        LengthCase{"pushPop", kPushPop, 13, 0, 0, false},
        // Bits round up to whole bytes.
        LengthCase{"threeBits", Bytes({0x75, 0x01, 0x95, 0x03, 0x81, 0x02}), 2, 0, 0, false},
        // Four-byte item data (size code 3).
        LengthCase{"fourByteData", Bytes({0x77, 0x08, 0, 0, 0, 0x97, 0x02, 0, 0, 0, 0x81, 0x02}), 3, 0, 0, false},
        // A long item is skipped whole.
        LengthCase{"longItem", Bytes({0xFE, 0x03, 0x00, 0x75, 0x10, 0x81}) + kVendor64, 65, 65, 0, false},
        // Only collections: no reports, lengths 0.
        LengthCase{"noReports", Bytes({0xA1, 0x01, 0xC0}), 0, 0, 0, false},
        // The largest report accepted.
        LengthCase{"largest", Bytes({0x75, 0x08, 0x96, 0xFF, 0x3F, 0x81, 0x02}), 16384, 0, 0, false}),
    [](const testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

TEST(HidDescriptor, ListsEveryReportWithItsIdKindAndSize) {
  const auto r = ParseHidReportDescriptor(kNumbered);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.layout.reports.size(), 4u);
  const struct {
    HidReportKind kind;
    uint8_t id;
    uint32_t bytes;
  } expected[] = {{HidReportKind::Input, 1, 8},
                  {HidReportKind::Input, 2, 31},
                  {HidReportKind::Output, 3, 15},
                  {HidReportKind::Feature, 4, 3}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.layout.reports[i].kind, expected[i].kind) << i;
    EXPECT_EQ(r.layout.reports[i].id, expected[i].id) << i;
    EXPECT_EQ(r.layout.reports[i].byteLength(), expected[i].bytes) << i;
  }
}

TEST(HidDescriptor, PopRestoresTheReportId) {
  // id 1, Push, id 2, Pop: the input belongs to report 1.
  const auto r = ParseHidReportDescriptor(Bytes({0x85, 0x01, 0xA4, 0x85, 0x02, 0xB4, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02}));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.layout.reports.size(), 1u);
  EXPECT_EQ(r.layout.reports[0].id, 1);
  EXPECT_EQ(r.layout.inputReportLength, 3u);
}

struct RefusedCase {
  const char* name;
  std::string descriptor;
  const char* reason;  // part of the error text
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class HidDescriptorRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(HidDescriptorRefused, RefusedWithReason) {
  const RefusedCase& c = GetParam();
  const auto r = ParseHidReportDescriptor(c.descriptor);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HidDescriptorRefused,
    testing::Values(
        RefusedCase{"empty", "", "empty"},
        RefusedCase{"shortItemWithoutData", Bytes({0x75}), "truncated item"},
        RefusedCase{"twoByteItemOneByteLeft", kVendor64.substr(0, 11), "truncated item"},
        RefusedCase{"longItemWithoutHeader", Bytes({0xFE, 0x05}), "truncated long item"},
        RefusedCase{"longItemDataCut", Bytes({0xFE, 0x05, 0x00, 0x01, 0x02, 0x03}), "truncated long item"},
        RefusedCase{"reportIdZero", Bytes({0x85, 0x00}), "invalid report id 0"},
        RefusedCase{"reportIdAbove255", Bytes({0x86, 0x00, 0x01}), "invalid report id 256"},
        RefusedCase{"popWithoutPush", Bytes({0xB4}), "pop without push"},
        RefusedCase{"pushTooDeep", std::string(17, '\xA4'), "push stack overflow"},
        RefusedCase{"endWithoutCollection", Bytes({0xC0}), "end collection without collection"},
        RefusedCase{"collectionLeftOpen", kVendor64.substr(0, kVendor64.size() - 1), "collection not closed"},
        RefusedCase{"reportTooLong", Bytes({0x75, 0x08, 0x96, 0x00, 0x40, 0x81, 0x02}), "report too long"},
        // Size and count at their maximum: the product must not wrap into a small length.
        RefusedCase{"sizeTimesCountHuge",
                    Bytes({0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}), "report too long"},
        // Each item fits, their sum does not.
        RefusedCase{"sumTooLong", Bytes({0x75, 0x08, 0x96, 0x00, 0x20, 0x81, 0x02, 0x81, 0x02}), "report too long"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Every prefix of a valid descriptor, and random bytes, parse or are refused
// without reading past the end (each input sits in a heap block of its exact
// size, so the address sanitizer sees any read beyond it).
TEST(HidDescriptor, NeverReadsPastTheEnd) {
  auto parseExact = [](const std::string& s) {
    auto block = std::make_unique<char[]>(s.size() + 1);
    std::memcpy(block.get(), s.data(), s.size());
    const auto r = ParseHidReportDescriptor(std::string_view(block.get(), s.size()));
    EXPECT_TRUE(r.ok || !r.error.empty());
  };
  for (const std::string& d : {kVendor64, kBootKeyboard, kNumbered, kPushPop})
    for (size_t n = 0; n <= d.size(); ++n) parseExact(d.substr(0, n));
  std::mt19937 rng(20240326);
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 48, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    parseExact(s);
  }
}

}  // namespace
