// The source registry and the enumeration of devices.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/library_version.h"
#include "library/source/multi_source.h"
#include "library/source/source_item.h"
#include "tests/library/source/fake_factory.h"
#include "tests/support/fake_device.h"
#include "tests/support/frame_builders.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  Registry() {
    prevSerial = SetSerialPortLister([this](std::string& err) {
      err = serialError;
      return serialPorts;
    });
    prevUsb = SetUsbDeviceLister([this](std::string& err, const std::vector<std::shared_ptr<TQX_BaseDevice>>&) {
      err = usbError;
      std::vector<std::shared_ptr<TQX_BaseDevice>> fresh;
      for (const auto& [name, com] : usbDevices) {
        auto d = testsupport::MakeFakeDevice({.devType = QX_CDC, .name = name});
        d->setDevicePath(com);
        fresh.push_back(d);
      }
      return fresh;
    });
    prevMaker = SetSerialDeviceMaker([](const std::string& port, uint32_t) -> std::shared_ptr<TQX_BaseDevice> {
      auto d = testsupport::MakeFakeDevice({.devType = QX_Serial, .name = port});
      d->setDevicePath("/dev/" + port);
      return d;
    });
    prevCan = SetCanAdapterCheck([this] { return canAnswer; });
    InitMultiSource();
  }
  ~Registry() override {
    FinalizeMultiSource();
    SetSerialPortLister(prevSerial);
    SetUsbDeviceLister(prevUsb);
    SetSerialDeviceMaker(prevMaker);
    SetCanAdapterCheck(prevCan);
  }
  std::vector<std::string> serialPorts;
  std::string serialError;
  std::vector<std::pair<std::string, std::string>> usbDevices;  // display name, tty path
  std::string usbError;
  std::string canAnswer = "No PCAN devices installed";
  TSerialPortLister prevSerial;
  TUsbDeviceLister prevUsb;
  TSerialDeviceMaker prevMaker;
  TCanAdapterCheck prevCan;
};

TEST_F(Registry, DefaultSourceAndLookups) {
  EXPECT_EQ(Multi_SourceCount(), 1);
  ASSERT_NE(Multi_GetSource(0), nullptr);
  EXPECT_EQ(Multi_GetSource(0)->MultiId(), 0);
  EXPECT_EQ(Multi_GetSource(0)->LogId(), LibraryLogId());
  EXPECT_EQ(Multi_GetSource(-1), nullptr);
  EXPECT_EQ(Multi_GetSource(1), nullptr);
  EXPECT_EQ(Multi_AddSource(), 1);
  EXPECT_EQ(Multi_GetSource(1)->MultiId(), 1);
  EXPECT_EQ(Multi_EnsureSource(), 0);
  EXPECT_EQ(Multi_SourceCount(), 2);
  InitMultiSource();  // once only
  EXPECT_EQ(Multi_SourceCount(), 2);
  EXPECT_STREQ(Multi_GetLibraryVersion(), kQXLibraryVersion);
}

TEST_F(Registry, EnumerationListsEachKind) {
  serialPorts = {"ttyS0", "ttyACM0"};
  usbDevices = {{"USB: 1234", "/dev/ttyACM0"}};
  std::string names;
  EXPECT_EQ(Multi_EnumerateDevices(names, kEnumSerial | kEnumUsb), 0);
  EXPECT_EQ(names, "ttyS0,USB: 1234");  // the CDC device's serial twin is dropped
  EXPECT_EQ(Multi_EnumerateDevices(names, kEnumSerial), 0);
  EXPECT_EQ(names, "ttyS0");
  EXPECT_EQ(Multi_EnumerateDevices(names, kEnumUsb), 0);
  EXPECT_EQ(names, "USB: 1234");

  canAnswer = "";
  EXPECT_EQ(Multi_EnumerateDevices(names, kEnumCan), 0);
  EXPECT_EQ(names, "CAN:CORVA");
  canAnswer = "No PCAN-USB device connected";
  EXPECT_EQ(Multi_EnumerateDevices(names, kEnumCan), 0);
  EXPECT_EQ(names, "");
  canAnswer = "adapter broken";
  EXPECT_EQ(Multi_EnumerateDevices(names, kEnumCan), kEnumCan);

  usbError = "udev enumerate failed (2): gone";
  EXPECT_EQ(Multi_EnumerateDevices(names, kEnumSerial | kEnumUsb), kEnumUsb);
  EXPECT_EQ(names, "ttyS0,USB: 1234");
}

TEST_F(Registry, FindDevice) {
  std::string err;
  EXPECT_EQ(Multi_FindDevice("ttyS9", err), nullptr);
  EXPECT_EQ(err, "No Q+X Devices found");
  serialPorts = {"ttyS0"};
  std::string names;
  Multi_EnumerateDevices(names, kEnumSerial);
  EXPECT_EQ(Multi_FindDevice("ttyS9", err), nullptr);
  EXPECT_EQ(err, "Q+X Device ttyS9 not found");
  auto d = Multi_FindDevice("ttyS0", err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(err, "");
  EXPECT_EQ(d->DevType(), QX_Serial);
}

TEST_F(Registry, OpenDevicesSurviveAReEnumeration) {
  usbDevices = {{"USB: 1", "/dev/ttyACM3"}};
  std::string names, err;
  Multi_EnumerateDevices(names, kEnumUsb);
  auto d = std::static_pointer_cast<testsupport::FakeDevice>(Multi_FindDevice("USB: 1", err));
  ASSERT_NE(d, nullptr);
  d->setPortOpen(true);
  Multi_EnumerateDevices(names, kEnumUsb);
  EXPECT_EQ(Multi_FindDevice("USB: 1", err), d);
  d->setPortOpen(false);
}

TEST_F(Registry, LookupsWhileAnotherThreadEnumerates) {
  serialPorts = {"ttyS0", "ttyUSB0"};
  usbDevices = {{"USB: 1", "/dev/ttyACM0"}};
  // A bounded number of enumerations, not "until the opens are done": an
  // enumerator that retakes the registry's lock at once could starve the
  // opener under a slow (sanitizer) build.
  std::thread enumerator([&] {
    std::string names;
    for (int i = 0; i < 200; ++i) Multi_EnumerateDevices(names, kEnumSerial | kEnumUsb);
  });
  for (int i = 0; i < 2000; ++i) {
    std::string err;
    auto d = Multi_FindDevice(i % 2 ? "USB: 1" : "ttyUSB0", err);
    ASSERT_NE(d, nullptr) << err;
    // What a source copies from the found device after the lock is gone.
    EXPECT_FALSE(d->ToString().empty());
    EXPECT_FALSE(d->DevicePath().empty());
  }
  enumerator.join();
}

// A source finds its device in the registry and builds its own from it
// while another thread replaces the registry's list.
TEST_F(Registry, SourcesOpenWhileAnotherThreadEnumerates) {
  usbDevices = {{"USB: 1", "/dev/ttyACM0"}};
  // The registry's lookup, a fake in place of the USB transport.
  struct RegistryFactory : sourcetest::FakeFactory {
    std::shared_ptr<TQX_BaseDevice> FindDevice(const std::string& name, std::string& err) override {
      return TSourceDeviceFactory::FindDevice(name, err);
    }
  };
  auto factory = std::make_shared<RegistryFactory>();
  TSourceItem source(1, nullptr, true, factory);
  // A bounded number of enumerations, not "until the opens are done": an
  // enumerator that retakes the registry's lock at once could starve the
  // opener under a slow (sanitizer) build.
  std::thread enumerator([&] {
    std::string names;
    for (int i = 0; i < 200; ++i) Multi_EnumerateDevices(names, kEnumSerial | kEnumUsb);
  });
  for (int i = 0; i < 200; ++i) {
    auto d = testsupport::MakeFakeDevice({.devType = QX_CDC, .peerType = ptColdfire});
    // A first report, so the user check ends at once.
    d->feed(testsupport::LegacyFrames({testsupport::LegacyReport(0x7001, "p")}));
    factory->next = d;
    ASSERT_EQ(source.OpenConnection(255, "USB", " 1", false, false), QX_No_Err) << source.ErrorMessage();
    source.CloseConnection();
  }
  enumerator.join();
  EXPECT_EQ(factory->calls.back(), "Usb(USB: 1)");
}

TEST_F(Registry, SerialPortsWithoutSerialDevicesAreAFailedKind) {
  SetSerialDeviceMaker(nullptr);
  serialPorts = {"ttyS0"};
  std::string names;
  EXPECT_EQ(Multi_EnumerateDevices(names, kEnumSerial), kEnumSerial);
  EXPECT_EQ(names, "");
}

}  // namespace
