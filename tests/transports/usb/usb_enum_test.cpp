// Discovery over scripted udev records: which devices are listed and how,
// the error texts of failed walks, and the device list's operations.
#include "transports/usb/usb_enum.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "tests/support/fake_device.h"
#include "tests/support/usb_test_ids.h"
#include "tests/transports/usb/usb_test_util.h"
#include "transports/usb/usb_device.h"

using platform::UsbDeviceRecord;
using testsupport::kTestUsbIds;

namespace {

// A null serial means the record has no serial number (hasSerialNumber is false), which is not the
// same as an empty one. Product and maker are fixed.
UsbDeviceRecord Record(uint16_t vid, uint16_t pid, const char* serial, const std::string& sysPath) {
  UsbDeviceRecord r;
  r.vendorId = vid;
  r.productId = pid;
  r.hasSerialNumber = serial != nullptr;
  r.serialNumber = serial ? serial : "";
  r.product = "Counter";
  r.manufacturer = "Maker";
  r.sysPath = sysPath;
  return r;
}

UsbDeviceRecord Cdc(const char* serial, const std::string& link, uint16_t pid = kTestUsbIds.SharedCdcPid) {
  UsbDeviceRecord r = Record(kTestUsbIds.SharedVid, pid, serial, "/sys/" + link);
  platform::UsbTtyNode tty;
  tty.devNode = "/dev/ttyACM0";
  tty.byIdLink = link;
  tty.interfaceNumber = 0;
  r.ttys.push_back(tty);
  return r;
}

UsbDeviceRecord Hid(const char* serial, const std::string& key, uint16_t vid = kTestUsbIds.MakerVid, uint16_t pid = 3) {
  UsbDeviceRecord r = Record(vid, pid, serial, "/sys/" + key);
  platform::UsbHidrawNode h;
  h.devNode = "/dev/hidraw0";
  h.stableKey = key;
  h.interfaceNumber = 0;
  r.hidraws.push_back(h);
  return r;
}

// The dynamic_cast on a reference throws std::bad_cast if an item is not a TQX_UsbDevice, so a
// wrong type fails the test instead of being used.
TQX_UsbDevice& Usb(const std::shared_ptr<TQX_BaseDevice>& d) { return dynamic_cast<TQX_UsbDevice&>(*d); }

// Each walk takes the next scripted answer (HID walk first, then CDC).
class ScriptedRecords {
 public:
  // When thrown is non-null, the walk throws a runtime_error with that text instead of returning
  // records.
  struct Answer {
    std::vector<UsbDeviceRecord> records{};
    std::string error{};  // non-empty: the walk failed after these records
    const char* thrown = nullptr;
  };
  explicit ScriptedRecords(std::deque<Answer> answers) : answers_(std::move(answers)) {
    // Each call takes one answer off the front. Once the answers run out, a walk gets no records
    // and succeeds. The source returns true only when the error text is empty.
    previous_ = SetUsbRecordSource([this](std::vector<UsbDeviceRecord>& out, std::string& error) {
      Answer a = answers_.empty() ? Answer{} : answers_.front();
      if (!answers_.empty()) answers_.pop_front();
      if (a.thrown) throw std::runtime_error(a.thrown);
      out = a.records;
      error = a.error;
      return a.error.empty();
    });
  }
  // The destructor puts the earlier source back. The lambda captures this, so a walk must not run
  // once the script is gone.
  ~ScriptedRecords() { SetUsbRecordSource(previous_); }

 private:
  std::deque<Answer> answers_;
  TUsbRecordSource previous_;
};

class UsbEnum : public ::testing::Test {
 protected:
  testsupport::ScopedUsbIds ids;
  usbtest::DeviceLogs logs;
};

}  // namespace

TEST_F(UsbEnum, NoDeviceOfTheMakerGivesAnEmptyListAndNoError) {
  const std::vector<UsbDeviceRecord> foreign = {Record(0x046D, 0xC31C, nullptr, "/sys/kb")};
  // A foreign device is the only record in both walks.
  ScriptedRecords script({{foreign}, {foreign}});
  std::string error = "old";
  auto list = QX_EnumUsbDevices(logs.id(), error, nullptr);
  // A list comes back even when it is empty, and the stale "old" error text is cleared.
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(error, "");
}

TEST_F(UsbEnum, HidDevicesFirstThenCdcAndEspDevicesWithTheirIdentity) {
  const std::vector<UsbDeviceRecord> all = {
      Cdc("1A2B_Lab3", "/dev/serial/by-id/usb-Maker_Counter_1A2B_Lab3-if00"),
      Hid("00C0FFEE", "hidraw:key-a"),
      Cdc("ZEB2_Esp", "/dev/serial/by-id/usb-Maker_Counter_ZEB2_Esp-if00", kTestUsbIds.SharedEspPid),
      Hid(nullptr, "hidraw:no-serial"),  // not listed: no serial number
      Record(0x046D, 0xC31C, "X", "/sys/foreign"),
  };
  // Both walks are given all five records, yet only three devices are listed: the HID one comes
  // first, then the CDC and ESP ones in record order.
  ScriptedRecords script({{all}, {all}});
  std::string error;
  auto list = QX_EnumUsbDevices(logs.id(), error, nullptr);
  ASSERT_EQ(list->Count(), 3);
  EXPECT_EQ(error, "");

  const TQX_UsbDevice& hid = Usb(list->Items(0));
  EXPECT_EQ(hid.DevType(), QX_HID);
  EXPECT_EQ(hid.DevicePath(), "hidraw:key-a");
  EXPECT_EQ(hid.SerialNumber(), "00C0FFEE");
  EXPECT_EQ(hid.PeerType(), ptColdfire);

  const TQX_UsbDevice& cf = Usb(list->Items(1));
  EXPECT_EQ(cf.DevType(), QX_CDC);
  EXPECT_EQ(cf.DevicePath(), "/dev/serial/by-id/usb-Maker_Counter_1A2B_Lab3-if00");
  EXPECT_EQ(cf.NickName(), "Lab3");
  EXPECT_EQ(cf.Vid(), kTestUsbIds.SharedVid);
  EXPECT_EQ(cf.Pid(), kTestUsbIds.SharedCdcPid);
  EXPECT_EQ(cf.ProductString(), "Counter");
  EXPECT_EQ(cf.ManufacturerString(), "Maker");
  EXPECT_EQ(cf.PeerType(), ptColdfire);
  EXPECT_FALSE(cf.MultiUSB());
  EXPECT_EQ(cf.COMName(), "");  // a by-id link is not a tty node's name

  const TQX_UsbDevice& esp = Usb(list->Items(2));
  EXPECT_EQ(esp.PeerType(), ptESP);
  EXPECT_TRUE(esp.MultiUSB());
  EXPECT_EQ(esp.ReadTimeoutMs(), 100u);
  // Items carry the log id the walk was given.
  EXPECT_EQ(list->Items(0)->LogId(), logs.id());
}

TEST_F(UsbEnum, ACdcDeviceWithoutSerialPortOrSerialNumber) {
  UsbDeviceRecord noTty = Cdc("AAAA", "/dev/serial/by-id/x");
  noTty.ttys.clear();
  UsbDeviceRecord noSerial = Cdc(nullptr, "");
  noSerial.ttys[0].devNode = "/dev/ttyACM7";
  // The HID walk finds nothing. In the CDC walk, the record without a tty is dropped, and the one
  // with no serial number is kept under its node's path.
  ScriptedRecords script({{}, {{noTty, noSerial}}});
  std::string error;
  auto list = QX_EnumUsbDevices(logs.id(), error, nullptr);
  ASSERT_EQ(list->Count(), 1);
  const TQX_UsbDevice& d = Usb(list->Items(0));
  // Listed by its node; without a serial number it is not a valid USB state,
  // which the tool reports.
  EXPECT_EQ(d.DevicePath(), "/dev/ttyACM7");
  EXPECT_EQ(d.COMName(), "ttyACM7");
  EXPECT_FALSE(d.IsValidUsbState());
  EXPECT_EQ(d.PortDisplayName(), "USB: /dev/ttyACM7");
}

TEST_F(UsbEnum, ErrorTextsOfFailedWalksAreJoined) {
  struct {
    const char* name;
    std::deque<ScriptedRecords::Answer> answers;
    const char* expected;
    // Traced from the rows: a HID failure is prefixed "HID: ", a lone CDC failure stands bare, and
    // when both fail they are joined as "HID: a; CDC: b". A thrown text is treated like an error
    // text.
    int devices;
  } cases[] = {
      {"HID only", {{{Hid("1", "k1")}, "udev enumerate failed (12): Cannot allocate memory"}, {{Cdc("2", "/p2")}}},
       "HID: udev enumerate failed (12): Cannot allocate memory", 2},
      {"CDC only", {{{Hid("1", "k1")}}, {{Cdc("2", "/p2")}, "udev enumerate failed (5): Input/output error"}},
       "udev enumerate failed (5): Input/output error", 2},
      {"both", {{{}, "a"}, {{}, "b"}}, "HID: a; CDC: b", 0},
      {"HID throws", {{{}, "", "boom"}, {{Cdc("2", "/p2")}}}, "HID: boom", 1},
      {"CDC throws", {{}, {{}, "", "bang"}}, "bang", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each row; it is destroyed at the end of the iteration, so the earlier
    // source is back before the next row runs.
    ScriptedRecords script(c.answers);
    std::string error;
    auto list = QX_EnumUsbDevices(logs.id(), error, nullptr);
    EXPECT_EQ(error, c.expected);
    // Devices found before a failure are kept.
    EXPECT_EQ(list->Count(), c.devices);
  }
}

// A HID device that one of our own objects holds open is listed with that
// object's identity; only a known HID object can stand in.
TEST_F(UsbEnum, AKnownOpenHidObjectStandsInForItsDevice) {
  TQX_LocalDeviceList known(logs.id());
  auto hidObject = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_HID, "hidraw:key-a",
                                                   kTestUsbIds.MakerVid, 3, "KNOWN_Name", "Known product", "Known maker");
  auto cdcObject = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_CDC, "hidraw:key-b",
                                                   kTestUsbIds.SharedVid, kTestUsbIds.SharedCdcPid, "CDC_Other");
  known.Add(hidObject);
  known.Add(cdcObject);
  // "Open" as the list sees it: data still waiting counts.
  hidObject->ReceiveBuffer().WriteAnsiString("x");
  cdcObject->ReceiveBuffer().WriteAnsiString("x");
  const std::vector<UsbDeviceRecord> records = {Hid("FRESH_1", "hidraw:key-a"), Hid("FRESH_2", "hidraw:key-b")};
  TQX_LocalDeviceList list(logs.id());
  // The builder gets the records directly, along with the known list it checks each record
  // against.
  BuildHidDeviceList(logs.id(), records, list, &known);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(Usb(list.Items(0)).SerialNumber(), "KNOWN_Name");
  EXPECT_EQ(Usb(list.Items(0)).ProductString(), "Known product");
  EXPECT_NE(list.Items(0), known.Items(0));  // a new object
  EXPECT_EQ(Usb(list.Items(1)).SerialNumber(), "FRESH_2");

  // Closed known objects do not stand in.
  hidObject->ReceiveBuffer().Clear();
  TQX_LocalDeviceList fresh(logs.id());
  BuildHidDeviceList(logs.id(), records, fresh, &known);
  // With no pending data, the known object no longer counts as open, so the record's own serial
  // number is used.
  EXPECT_EQ(Usb(fresh.Items(0)).SerialNumber(), "FRESH_1");
}

TEST_F(UsbEnum, EqualItemsAreTheSameObjectOrTheSamePath) {
  TQX_LocalDeviceList list(logs.id());
  auto a = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_CDC, "/dev/serial/by-id/a", 1, 2, "A");
  auto b = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_CDC, "/dev/serial/by-id/b", 1, 2, "B");
  list.Add(testsupport::MakeFakeDevice());
  list.Add(a);
  list.Add(b);
  auto sameAsB = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, *b);
  auto other = std::make_shared<TQX_UsbDevice>(logs.id(), 0, nullptr, false, QX_CDC, "/dev/serial/by-id/B", 1, 2, "B");
  // The fake device at index 0 never matches. b's clone is found at 2 by equality and not by
  // identity.
  EXPECT_EQ(list.IndexOfEqualItem(a.get()), 1);
  EXPECT_EQ(list.IndexOfEqualItem(sameAsB.get()), 2);
  EXPECT_EQ(list.IndexOfEqualItem(other.get()), -1);  // paths compare case-sensitively
  EXPECT_TRUE(list.Contains(sameAsB.get()));
  EXPECT_FALSE(list.Contains(other.get()));
  auto fake = testsupport::MakeFakeDevice();
  fake->setDevicePath("/dev/serial/by-id/a");
  // A fake device with the same path as a is still not in the list.
  EXPECT_FALSE(list.Contains(fake.get()));  // a USB device equals only USB devices
}

TEST_F(UsbEnum, ExtractOpenPortsList) {
  TQX_LocalDeviceList list(logs.id());
  std::vector<std::shared_ptr<testsupport::FakeDevice>> devices;
  for (int i = 0; i < 5; ++i) {
    devices.push_back(testsupport::MakeFakeDevice({.name = "D" + std::to_string(i)}));
    list.Add(devices.back());
  }
  // When nothing is open, the result is nullptr and the list keeps all five items.
  EXPECT_EQ(list.ExtractOpenPortsList(), nullptr);
  EXPECT_EQ(list.Count(), 5);

  devices[1]->setPortOpen(true);
  devices[3]->feed("x");  // data still to be read counts as open
  auto open = list.ExtractOpenPortsList();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->Count(), 2);
  // The extracted items come out in reverse list order (3 before 1). The items left behind keep
  // their order, and the new list keeps the log id.
  EXPECT_EQ(open->Items(0), devices[3]);
  EXPECT_EQ(open->Items(1), devices[1]);
  EXPECT_EQ(open->LogId(), logs.id());
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Items(0), devices[0]);
  EXPECT_EQ(list.Items(1), devices[2]);
  EXPECT_EQ(list.Items(2), devices[4]);
}
