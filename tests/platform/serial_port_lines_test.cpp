// Modem lines: a pseudo-terminal has none, which callers that only want the
// lines low treat as done; a closed port is an invalid handle.
#include <gtest/gtest.h>

#include "platform/serial_port.h"
#include "tests/support/pty_link.h"

TEST(SerialPortLines, PseudoTerminalHasNoModemLines) {
  testsupport::PtyLink link;
  platform::SerialPort port;
  platform::IoError err;
  for (auto set : {&platform::SerialPort::setDtr, &platform::SerialPort::setRts}) {
    EXPECT_FALSE((port.*set)(false, err));
    EXPECT_EQ(err.fail, platform::IoFail::InvalidHandle);
  }
  ASSERT_TRUE(port.open(link.path(), err)) << err.text;
  for (auto set : {&platform::SerialPort::setDtr, &platform::SerialPort::setRts}) {
    EXPECT_FALSE((port.*set)(false, err));
    EXPECT_EQ(err.fail, platform::IoFail::Other) << err.text;
  }
}
