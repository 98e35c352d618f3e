/*
 * Checks the serial wire helpers against fixed bytes: the command strings, the two probes that
 * tell a ColdFire peer from an ESP peer, and the route an ESP frame takes. Frames come from the
 * test builders. Parse turns each one into a TESPFrame, and the route table passes it to
 * SerialEspRoute with each combination of the three flags.
 */
#include "library/devices/serial/serial_wire.h"

#include <gtest/gtest.h>

#include "tests/support/frame_builders.h"

using testsupport::EspFrame;

namespace {

// If ESPFrameFromAnsi fails, the frame is still returned. The failed EXPECT marks the test, so the
// route checks that follow run on an unparsed frame.
TESPFrame Parse(const EspFrame& f) {
  TESPFrame frame;
  EXPECT_TRUE(ESPFrameFromAnsi(frame, f.bytes(), false));
  return frame;
}

}  // namespace

TEST(SerialWire, CommandBytes) {
  EXPECT_EQ(SerialOpenCommand(), std::string("\x01\xBE", 2));
  EXPECT_EQ(SerialHardFeatureRequest(), std::string("\x85\x45\x69\x05", 4));
  EXPECT_EQ(SerialStopCommand(), std::string("\x85\x60", 2));
  EXPECT_EQ(SerialDownloadEndCommand(), std::string("\x85\x11", 2));
  // Most significant byte first, all 32 bits.
  EXPECT_EQ(SerialResumeCommand(0x00100), std::string("\x04s\x00\x00\x01\x00", 6));
  // Every byte here is above 0x7F, so a byte that is cut or sign-extended would show up.
  EXPECT_EQ(SerialResumeCommand(0xA3A2A1A0u), std::string("\x04s\xA3\xA2\xA1\xA0", 6));
}

TEST(SerialWire, PeerProbe) {
  // Only the last byte counts: both 0xBF and 0xBD end a ColdFire answer, while 0xBF followed by
  // another byte does not.
  EXPECT_TRUE(SerialEndsWithColdfireEndByte(std::string("\x10\x20\xBF", 3)));
  EXPECT_TRUE(SerialEndsWithColdfireEndByte(std::string("\xBD", 1)));
  EXPECT_FALSE(SerialEndsWithColdfireEndByte(std::string("\xBF\x01", 2)));
  // An empty answer has no last byte and is never a ColdFire end.
  EXPECT_FALSE(SerialEndsWithColdfireEndByte(""));
  // "ZEB2" starts at index 3. A partial magic at the end of the input gives npos.
  EXPECT_EQ(SerialFindEspMagic("abcZEB2xyz"), 3u);
  EXPECT_EQ(SerialFindEspMagic("ZEB"), std::string::npos);
}

// Where a frame goes, by the outstanding hardware-feature request, the
// firmware (below 109: no NVS answers) and Opt7019.
TEST(SerialWire, EspRouteTable) {
  // The three flags are the inputs to SerialEspRoute, and route is the expected result.
  struct Case {
    const char* name;
    EspFrame frame;
    bool requested, oldFirmware, opt7019;
    TSerialEspRoute route;
  };
  const Case cases[] = {
      {"q, request, 108", testsupport::EspToolsTextFrame("\x01\x02\x03\x04"), true, true, false,
       TSerialEspRoute::HardFeatureAnswer},
      {"q, request, 109", testsupport::EspToolsTextFrame("abcd"), true, false, false, TSerialEspRoute::ToolsAnswer},
      {"q, request, 108, Opt7019", testsupport::EspToolsTextFrame("abcd"), true, true, true,
       TSerialEspRoute::HardFeatureReport},
      {"q, no request, 108", testsupport::EspToolsTextFrame("abcd"), false, true, false, TSerialEspRoute::ToolsAnswer},
      {"v", testsupport::EspToolsRawFrame("xy"), true, true, true, TSerialEspRoute::ToolsAnswer},
      {"NVS i5, request", testsupport::EspHardFeatureFrame(0x1234), true, false, false, TSerialEspRoute::HardFeatureNvs},
      {"NVS i5, no request", testsupport::EspHardFeatureFrame(0x1234), false, false, false,
       TSerialEspRoute::ToolsAnswer},
      {"NVS b, no request", testsupport::EspNvsFrame('b', 1, "x"), false, false, false, TSerialEspRoute::Report},
      {"NVS s, request", testsupport::EspNvsFrame('s', 2, "x"), true, false, false, TSerialEspRoute::Report},
      {"debug", [] { EspFrame f; f.type = kEspTypeTilde; return f; }(), false, false, false, TSerialEspRoute::Debug},
      {"status 255", testsupport::EspDiscardedFrame(), false, false, false, TSerialEspRoute::BufferCleared},
      {"status 254", testsupport::EspTooManyUsersFrame(), false, false, false, TSerialEspRoute::Report},
      {"data", testsupport::EspDataFrame(0x06, {1.5}), true, true, true, TSerialEspRoute::Report},
      {"counter", testsupport::EspCounterFrame(7), false, false, false, TSerialEspRoute::Report},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TSerialEspRoute got = SerialEspRoute(Parse(c.frame), c.requested, c.oldFirmware, c.opt7019);
    // Comparing route names makes a failure print readable names, and SCOPED_TRACE adds the case's
    // name.
    EXPECT_STREQ(SerialEspRouteName(got), SerialEspRouteName(c.route));
  }
}
