/*
 * Table tests for ParseIPv4, which accepts only four decimal parts of 0 to 255, possibly
 * surrounded by whitespace, and stores the first octet in the lowest byte of the result.
 * IPv4ToText and SocketAddress::text write that same layout back out as dotted text.
 */
#include "platform/tcp_address.h"

#include <gtest/gtest.h>

using platform::IPv4ToText;
using platform::ParseIPv4;

namespace {

struct ParseCase {
  const char* text;
  bool valid;
  uint32_t address;  // first octet in the lowest byte
};

class ParseIPv4Test : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseIPv4Test, AcceptsOnlyFourDecimalParts) {
  const ParseCase& c = GetParam();
  // The output is seeded with a marker so the test can tell whether a refused text wrote to it.
  uint32_t address = 0xDEADBEEF;
  EXPECT_EQ(ParseIPv4(c.text, address), c.valid) << '"' << c.text << '"';
  if (c.valid)
    EXPECT_EQ(address, c.address) << '"' << c.text << '"';
  else
    EXPECT_EQ(address, 0xDEADBEEFu) << "a refused text must leave the result alone";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseIPv4Test,
    testing::Values(ParseCase{"192.168.0.1", true, 0x0100A8C0}, ParseCase{"127.0.0.1", true, 0x0100007F},
                    ParseCase{"0.0.0.0", true, 0}, ParseCase{"255.255.255.255", true, 0xFFFFFFFF},
                    // Leading zeros are decimal, never octal.
                    ParseCase{"010.0.0.1", true, 0x0100000A}, ParseCase{"10.0.0.010", true, 0x0A00000A},
                    // Blanks around the text are ignored, as user input has them.
                    ParseCase{" 192.168.0.1 ", true, 0x0100A8C0}, ParseCase{"\t10.1.2.3\r\n", true, 0x0302010A},
                    ParseCase{"192.168.0.256", false, 0}, ParseCase{"1.2.3", false, 0},
                    ParseCase{"1.2.3.4.", false, 0}, ParseCase{"1.2.3.4.5", false, 0}, ParseCase{"1..2.3", false, 0},
                    ParseCase{"", false, 0}, ParseCase{"   ", false, 0}, ParseCase{"0x7f.0.0.1", false, 0},
                    ParseCase{"+1.2.3.4", false, 0}, ParseCase{"1.2.3.-4", false, 0},
                    ParseCase{"1.2.3.4 5", false, 0}, ParseCase{"1.2 .3.4", false, 0},
                    ParseCase{"localhost", false, 0}, ParseCase{"99999999999999999999.1.1.1", false, 0}));

TEST(IPv4ToText, WritesTheLowestByteFirst) {
  EXPECT_EQ(IPv4ToText(0x0100A8C0), "192.168.0.1");
  EXPECT_EQ(IPv4ToText(0), "0.0.0.0");
  platform::SocketAddress a{0x0500007F, 50000};
  EXPECT_EQ(a.text(), "127.0.0.5:50000");
}

}  // namespace
