// The emulator's wire: what device personalities built on PtyLink rely on.
#include "tests/support/pty_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/serial_port.h"

using testsupport::PtyLink;

// With echo on, a device's own bytes would come back to it as host commands.
TEST(PtyLink, SlaveIsRawBeforeTheHostOpens) {
  PtyLink link;
  ASSERT_TRUE(link.writeToHost(std::string("\r\n\x03\x11\x13\x00\xBF", 7)));
  EXPECT_EQ(link.readAvailable(100), "");
}

TEST(PtyLink, PlugAgainMovesTheLinkToANewPty) {
  PtyLink link;
  const std::string first = link.slavePath();
  ASSERT_FALSE(first.empty());
  // The host keeps the old node open, so the new pty gets another number.
  platform::SerialPort port;
  platform::IoError err;
  ASSERT_TRUE(port.open(link.path(), err)) << err.text;
  link.unplug();
  EXPECT_FALSE(link.plugged());
  EXPECT_EQ(link.slavePath(), "");
  EXPECT_FALSE(link.writeToHost("x"));
  link.plug();
  EXPECT_TRUE(link.plugged());
  EXPECT_NE(link.slavePath(), first);
  platform::SerialPort again;
  ASSERT_TRUE(again.open(link.path(), err)) << err.text;
  ASSERT_TRUE(link.writeToHost("\x5A\x45\x42\x32"));
  again.setReadTimeoutMs(2000);
  std::string got;
  ASSERT_TRUE(again.read(4, got, err)) << err.text;
  EXPECT_EQ(got, "ZEB2");
}

// A personality's reader thread must not outlive an unplug in a blocked read.
TEST(PtyLink, UnplugWakesAReaderOnAnotherThread) {
  PtyLink link;
  auto reader = std::async(std::launch::async, [&] { return link.readFromHost(1, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  link.unplug();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "unplug did not wake the reader";
  EXPECT_EQ(reader.get(), "");
}

// A host that does not read: the write stops at the time-out and says how
// far it got, so a device can keep the rest instead of losing it.
TEST(PtyLink, AWriteTheHostDoesNotTakeSaysHowFarItGot) {
  PtyLink link;
  platform::SerialPort port;
  platform::IoError err;
  ASSERT_TRUE(port.open(link.path(), err)) << err.text;
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const PtyLink::Written w = link.writeToHostPartly(bytes, 50);
  EXPECT_TRUE(w.timedOut);
  ASSERT_GT(w.bytes, 0u);
  ASSERT_LT(w.bytes, bytes.size());
  port.setReadTimeoutMs(2000);
  std::string got;
  while (got.size() < w.bytes) {
    std::string part;
    ASSERT_TRUE(port.read(w.bytes - got.size(), part, err)) << err.text;
    ASSERT_FALSE(part.empty());
    got += part;
  }
  EXPECT_TRUE(got == bytes.substr(0, w.bytes));
}

// What the device sends while the host has the port closed waits in the pty,
// and the host's next open flushes it: an answer that comes between two
// sessions never reaches the next one, what comes after the open does.
TEST(PtyLink, WhatComesWhileTheHostHasThePortClosedIsDroppedByItsNextOpen) {
  PtyLink link;
  platform::SerialPort port;
  platform::IoError err;
  ASSERT_TRUE(port.open(link.path(), err)) << err.text;
  ASSERT_TRUE(port.close(err)) << err.text;
  ASSERT_TRUE(link.writeToHost("between"));
  ASSERT_TRUE(port.open(link.path(), err)) << err.text;
  ASSERT_TRUE(link.writeToHost("after"));
  port.setReadTimeoutMs(2000);
  std::string got;
  ASSERT_TRUE(port.read(5, got, err)) << err.text;
  EXPECT_EQ(got, "after");
  port.setReadTimeoutMs(100);
  std::string more;
  ASSERT_TRUE(port.read(1, more, err)) << err.text;
  EXPECT_EQ(more, "");
}

// A write meant for one plugging (a device sending as its cable was pulled)
// is not made after the link was plugged again: the host that opens the new
// pty never sees it. A read says which plugging its bytes came in.
TEST(PtyLink, AWriteForAnEarlierPluggingIsNotMade) {
  PtyLink link;
  const uint64_t first = link.pluggings();
  link.unplug();
  link.plug();
  EXPECT_EQ(link.pluggings(), first + 1);
  platform::SerialPort port;
  platform::IoError err;
  ASSERT_TRUE(port.open(link.path(), err)) << err.text;
  EXPECT_EQ(link.writeToHostPartly("old", 1000, first).bytes, 0u);
  EXPECT_EQ(link.writeToHostPartly("new", 1000, first + 1).bytes, 3u);
  port.setReadTimeoutMs(2000);
  std::string got;
  ASSERT_TRUE(port.read(3, got, err)) << err.text;
  EXPECT_EQ(got, "new");
  ASSERT_TRUE(port.write("cmd", err)) << err.text;
  uint64_t plugging = 0;
  EXPECT_EQ(link.readAvailable(2000, &plugging), "cmd");
  EXPECT_EQ(plugging, first + 1);
}
