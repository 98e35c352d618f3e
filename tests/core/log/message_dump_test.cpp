/*
 * Checks two decoders that turn raw log messages into text. Each message has four frame bytes,
 * then a two-byte code, then a payload. DecodeValueMessage reads a count byte and that many
 * little-endian doubles. DecodeCodeMessage shows the payload in a layout chosen by the code. The
 * fixture pins a point decimal separator for every test and restores the old settings after it, so
 * the expected texts do not depend on test order.
 */
#include "core/log/message_dump.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/number_text.h"

namespace {

// Copies the double's eight bytes as they lie in memory, which is the order the value decoder
// reads; le(1.5) is what the decoder turns back into "1.5".
std::string le(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);  // this platform is little-endian
  return s;
}

// 4 bytes of frame before the code, then the code, high byte first.
std::string message(uint16_t code, const std::string& rest) {
  // Example: code 0x7021 adds the bytes 0x70 and 0x21 after the frame bytes, and the decoders
  // print them as "7021".
  return std::string("\xAA\xBB\xCC\xDD", 4) + static_cast<char>(code >> 8) + static_cast<char>(code & 0xFF) + rest;
}

class MessageDump : public ::testing::Test {
 protected:
  // SetDefaultFormatSettings returns the settings it replaces. Keeping them in previous_ lets
  // TearDown put them back even after a test changes the separator again, as the comma test does.
  void SetUp() override { previous_ = SetDefaultFormatSettings({'.', ','}); }
  void TearDown() override { SetDefaultFormatSettings(previous_); }
  TFormatSettings previous_;
};

}  // namespace

// The table shows the rules. A tail too short for the next double is printed as hex of the bytes
// present (0A0B0C after one value). A count larger than the data stops at the last whole double.
// Input shorter than frame plus code comes back as plain hex of every byte.
TEST_F(MessageDump, ValueMessageDecodesOnlyTheBytesPresent) {
  const std::string two = le(1.5) + le(-2.25);
  const std::vector<std::pair<std::string, std::string>> table = {
      {message(0x7021, std::string("\x02", 1) + two), "7021; 1.5; -2.25"},
      {message(0x7021, std::string("\x02", 1) + two + "\x01\x02"), "7021; 1.5; -2.25"},  // extra bytes ignored
      {message(0x7021, std::string("\x00", 1)), "7021"},
      {message(0x7021, std::string("\x02", 1) + le(1.5) + "\x0A\x0B\x0C"), "7021; 1.5; 0A0B0C"},
      {message(0x7021, std::string("\x03", 1) + le(1.5)), "7021; 1.5"},
      {message(0x7021, std::string("\xFF", 1)), "7021"},  // count without data
      {message(0x7021, ""), "7021"},                      // no count byte
      {std::string("\x01\x02\x03\x04\x70", 5), "0102030470"},
      {"", ""},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(DecodeValueMessage(in), out);
}

// Only the default separator changes here, so 0.5 prints as "0,5"; TearDown brings the point back
// for the next test.
TEST_F(MessageDump, ValueMessageUsesTheDefaultDecimalSeparator) {
  SetDefaultFormatSettings({',', '.'});
  EXPECT_EQ(DecodeValueMessage(message(0x7021, std::string("\x01", 1) + le(0.5))), "7021; 0,5");
}

// The code picks the layout. 7001 prints the text after its length byte with no separator. 7015
// prints a signed 32-bit number read high byte first: FF FF FF FE gives -2, and 00 01 00 00 gives
// 65536 with the trailing byte ignored. 7020 and 7123 print hex. A payload shorter than its length
// byte shows hex of what is there.
TEST_F(MessageDump, CodeMessageLayoutsAndShortPayloads) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {message(0x7001, "\x05Hello"), "7001Hello"},
      {message(0x7015, std::string("\x04\xFF\xFF\xFF\xFE", 5)), "7015; -2"},
      {message(0x7015, std::string("\x04\x00\x01\x00\x00\x99", 6)), "7015; 65536"},
      {message(0x7015, std::string("\x04\x01\x02", 3)), "7015; 0102"},  // short: hex of what is there
      {message(0x7020, std::string("\x02\xAB\xCD", 3)), "7020; ABCD"},
      {message(0x7020, std::string("\x02\xAB", 2)), "7020; AB"},
      {message(0x7020, std::string("\x02", 1)), "7020; "},
      {message(0x7123, std::string("\x03\x01\x02\x03", 4)), "7123; 010203"},
      {message(0x7123, ""), "7123; "},
      {message(0x7001, ""), "7001"},
      {std::string("\x01\x02", 2), "0102"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(DecodeCodeMessage(in), out);
}
