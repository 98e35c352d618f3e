/*
 * Checks that EnumerateSerialPorts, run against a FakeUsbTree, lists only ttys backed by hardware.
 * The tree mixes USB ttys, 8250 ttys of types 4 and 0, a tty under a PCI device and a tty with no
 * parent, and the expected result gives the survivors in name order.
 */
#include "platform/serial_ports.h"

#include <gtest/gtest.h>

#include "tests/platform/umockdev/fake_usb_tree.h"

namespace {

std::vector<std::string> Ports() {
  std::vector<std::string> names;
  std::string error;
  // Failure must be reported with a false return and a message; on success error stays empty.
  EXPECT_TRUE(platform::EnumerateSerialPorts(names, error)) << error;
  EXPECT_EQ(error, "");
  return names;
}

}  // namespace

// Ports on real hardware are listed by their tty names; terminals without a
// device and the 8250 driver's placeholders for absent UARTs are not.
TEST(SerialPorts, ListsHardwarePortsOnly) {
  FakeUsbTree tree;
  // An empty tree lists no ports and reports no error.
  EXPECT_TRUE(Ports().empty());

  const std::string usb = tree.addUsbDevice({.name = "1-2", .vid = "0403", .pid = "6001", .serial = "A1"});
  tree.addTty(tree.addInterface(usb, "1-2:1.0", "00"), "ttyUSB0", "");
  const std::string acm = tree.addUsbDevice({.name = "1-3", .vid = "abcd", .pid = "0f10", .serial = "B2"});
  tree.addTty(tree.addInterface(acm, "1-3:1.0", "00"), "ttyACM0", "");
  const std::string uarts = tree.add("platform", "serial8250", "", {}, {});
  tree.add("tty", "ttyS0", uarts, {{"type", "4"}}, {{"DEVNAME", "/dev/ttyS0"}});
  // ttyS1, of type 0, is the one 8250 tty left out of the expected list.
  tree.add("tty", "ttyS1", uarts, {{"type", "0"}}, {{"DEVNAME", "/dev/ttyS1"}});
  const std::string pci = tree.add("pci", "0000:00:16.3", "", {}, {});
  tree.add("tty", "ttyS4", pci, {{"type", "4"}}, {{"DEVNAME", "/dev/ttyS4"}});
  // tty1 has no parent device, so it is not listed.
  tree.add("tty", "tty1", "", {}, {{"DEVNAME", "/dev/tty1"}});

  EXPECT_EQ(Ports(), (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyS4", "ttyUSB0"}));
}
