// The default device factory builds the real transports for serial and
// TCP-fed connections; the registry's default serial maker does too.
#include <gtest/gtest.h>

#include "library/source/multi_source.h"
#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "library/devices/serial/serial_device.h"
#include "library/devices/simulated/simul_device.h"
#include "library/devices/tcp/tcp_device.h"
#include "tests/support/fake_device.h"

namespace {

// Shared creation arguments. The serial test checks that MultiId 3 reaches the built device.
const TSourceDeviceArgs kArgs{.LogId = 0, .MultiId = 3, .ReceiveEvent = nullptr, .DoResetEvent = true};

TEST(DefaultFactory, SerialClonesTheEnumeratedPortAtTheGivenBaud) {
  auto factory = DefaultSourceDeviceFactory();
  const auto found = std::make_shared<TQX_SerialDevice>(0, 0, nullptr, true, "ttyUSB7");
  // The enumerated port "ttyUSB7" is rebuilt at 57600 with the device path "/dev/ttyUSB7".
  auto d = factory->Serial(kArgs, *found, 57600);
  auto* serial = dynamic_cast<TQX_SerialDevice*>(d.get());
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->DevicePath(), "/dev/ttyUSB7");
  EXPECT_EQ(serial->Baud(), 57600u);
  EXPECT_EQ(serial->MultiId(), 3);

  const auto other = testsupport::MakeFakeDevice({.devType = QX_Serial, .name = "ttyS0"});
  // A found device that is not a TQX_SerialDevice cannot be cloned, so Serial throws.
  EXPECT_THROW(factory->Serial(kArgs, *other, 9600), EQX_Exception);
}

TEST(DefaultFactory, TcpKindsBuildTcpFedDevices) {
  auto factory = DefaultSourceDeviceFactory();
  auto live = factory->TcpLive(kArgs, "127.0.0.1", 5025);
  ASSERT_NE(dynamic_cast<TQX_TcpDevice*>(live.get()), nullptr);
  EXPECT_EQ(live->DevType(), QX_TCP_Device);
  // Both kinds build a TQX_TcpDevice and differ only in DevType. The archive here gets an empty
  // end time.
  auto archive = factory->TcpArchive(kArgs, "127.0.0.1", 5025, EncodeDateTime(2024, 3, 1, 12, 0, 0, 0), TDateTime{});
  ASSERT_NE(dynamic_cast<TQX_TcpDevice*>(archive.get()), nullptr);
  EXPECT_EQ(archive->DevType(), QX_TCP_Archive);
}

TEST(DefaultFactory, AppDataNeedsATcpFedDevice) {
  auto factory = DefaultSourceDeviceFactory();
  auto simul = factory->Simul(kArgs);
  std::string data = "hello";
  // The simulated device is not TCP-fed, so sending fails and the error text replaces the data.
  EXPECT_EQ(factory->TcpSendAppData(*simul, data), QX_Err_ServerDown);
  EXPECT_EQ(data, "No TCP-Server connection");
}

TEST(DefaultRegistry, EnumeratedSerialPortsAreSerialDevices) {
  // SetSerialDeviceMaker returns the previous maker. Setting null and restoring it reads the
  // default without changing it.
  const auto maker = SetSerialDeviceMaker(nullptr);
  SetSerialDeviceMaker(maker);
  ASSERT_TRUE(maker);
  auto d = maker("ttyS4", 115200);
  auto* serial = dynamic_cast<TQX_SerialDevice*>(d.get());
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->DevicePath(), "/dev/ttyS4");
}

// The default services are this build's data server and log receiver.
TEST(DefaultServices, TcpLogAndDataServerAreThisBuilds) {
  TSourceItem source{0, nullptr, true, DefaultSourceDeviceFactory()};
  std::string ipPort = "127.0.0.1:1";
  // Nothing listens on port 1 of loopback, so the connect fails and the message is written back
  // into `ipPort`.
  EXPECT_EQ(source.OpenTcpLog(ipPort, "0", false, ""), QX_Err_ConnectFailed);
  EXPECT_EQ(ipPort, "No connection to TCP-Server");
  uint16_t port = 0;
  // A port of 0 is passed in, and the server writes back the non-zero port it bound.
  ASSERT_TRUE(source.StartTcpServer(port)) << source.GetTcpServerError();
  EXPECT_NE(port, 0);
  EXPECT_EQ(source.GetTcpServerClientCount(), 0);
  // Stopped so the server does not outlive the test.
  source.StopTcpServer();
}

}  // namespace
