// The serial ESP thread, for cases that wait several read time-outs: each
// queued command waits behind the read in progress (up to 600 ms).
#include <gtest/gtest.h>

#include "library/devices/serial/serial_device.h"
#include "tests/library/devices/serial/serial_test_util.h"

using serialtest::LogShows;
using serialtest::RingHolds;
using SerialEsp = serialtest::SerialEspTest;

// The first version command is swallowed; the next one and any other go out
// with their length byte, through the thread.
TEST_F(SerialEsp, FirstVersionCommandIsNotSent) {
  Detect();
  EXPECT_TRUE(d->DeviceWrite(std::string("\x01\x00", 2)));
  EXPECT_TRUE(d->DeviceWrite(std::string("\x01\x00", 2)));
  EXPECT_TRUE(d->DeviceWrite(std::string("\x85\x42\x01", 3)));
  EXPECT_EQ(link.readFromHost(7, 3000), std::string("\x02\x01\x00\x03\x85\x42\x01", 7));
  EXPECT_TRUE(logs.has("TQX_SerialDevice.DeviceWrite(0100): ignore first version command"));
}

// A 24-value frame whose values arrive in two parts is delivered whole.
TEST_F(SerialEsp, FrameSplitAcrossReadsIsDeliveredWhole) {
  Detect();
  std::vector<double> values(24, 1.25);
  const std::string frame = chain.append(testsupport::EspDataFrame(0x06, values));
  ASSERT_EQ(frame.size(), 208u);
  ASSERT_TRUE(link.writeToHost(frame.substr(0, 116)));
  ASSERT_TRUE(LogShows(logs, "TQX_SerialDevice.SerialReadAnsi too less bytes, expected=192 received=100"));
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 0u);
  ASSERT_TRUE(link.writeToHost(frame.substr(116)));
  ASSERT_TRUE(RingHolds(*d, frame.size()));
  EXPECT_EQ(d->ReceiveBuffer().PeekAnsiString(208), frame);
}


// A switch of tools mode closes and opens the port: the ESP peer keeps its
// thread, and commands go on reaching the device.
TEST_F(SerialEsp, ToolsModeSwitchKeepsTheThread) {
  Detect();
  d->SetContextTool(true);
  EXPECT_EQ(link.readFromHost(3, 3000), std::string("\x02\x85\x60", 3));
  EXPECT_TRUE(d->PortIsOpened());
  EXPECT_TRUE(d->HasSerialThread());
  EXPECT_TRUE(d->DeviceWrite(std::string("\x85\x42\x01", 3)));
  EXPECT_EQ(link.readFromHost(4, 3000), std::string("\x03\x85\x42\x01", 4));
  // Closing in tools mode ends the download first.
  EXPECT_TRUE(d->ClosePort());
  EXPECT_EQ(link.readFromHost(6, 3000), std::string("\x02\x85\x11\x02\x85\x60", 6));
}
