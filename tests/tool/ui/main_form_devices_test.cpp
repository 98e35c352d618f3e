// The device list, selection, device-change notifications and the busy state.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "tests/support/tool/sample_config_record.h"
#include "tests/tool/ui/main_form_rig.h"
#include "tool/ui/config_panel.h"
#include "tool/ui/update_workflow.h"
#include "tool/ui/device_change.h"
#include "transports/usb/usb_device.h"

namespace {

using testsupport::MainFormRig;
using testsupport::MakeEnumeratedUsbDevice;

constexpr uint32_t kArrival = tool::DBT_DEVICEARRIVAL;
constexpr uint32_t kRemove = tool::DBT_DEVICEREMOVECOMPLETE;

// Two valid USB devices: the expected list joins the entries with "|", USB entries in enumeration
// order and then "Network". Only the last one, BB02, is selected and read, once, with force=0. No
// host is remembered, so the address dialog starts empty.
TEST(DeviceList, FirstListingSelectsTheLastValidUsbDevice) {
  MainFormRig rig;
  rig.create();
  rig.engine->devices = {MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0"),
                         MakeEnumeratedUsbDevice("BB02", "/dev/ttyACM1")};
  rig.form->LosGehts();
  EXPECT_EQ(rig.entries(), "USB: USB: AA01|USB: USB: BB02|Network");
  EXPECT_EQ(rig.selected(), "USB: USB: BB02");
  EXPECT_EQ(rig.engine->count("GetDeviceFirmwareVersionAndFlash force=0 USB: USB: BB02"), 1);
  EXPECT_TRUE(rig.form->gbFile->isEnabled());
  EXPECT_EQ(rig.ipInput->GetIpInput(), "");
}

// Both the display name and the port of AA01 change between the listings; only the part before "_"
// stays. If the relist fell back to the last valid device, as on a first listing, CC03 would be
// selected instead of "USB: y".
TEST(DeviceList, ADeviceBackUnderAnotherNameIsSelectedBySerial) {
  MainFormRig rig;
  rig.create();
  rig.engine->devices = {MakeEnumeratedUsbDevice("AA01_x", "/dev/ttyACM0"),
                         MakeEnumeratedUsbDevice("CC03", "/dev/ttyACM1")};
  rig.form->LosGehts();
  // Index 0 picks AA01_x instead of the last device. The change handler is then called directly,
  // as a user's choice would reach it.
  rig.form->PortNameComboBox->setCurrentIndex(0);
  rig.form->PortNameComboBoxChange();
  ASSERT_EQ(rig.selected(), "USB: x");  // the nickname after "_" is the display name
  rig.engine->devices = {MakeEnumeratedUsbDevice("CC03", "/dev/ttyACM1"),
                         MakeEnumeratedUsbDevice("AA01_y", "/dev/ttyACM4")};
  rig.form->EnumerateBtnClick();
  EXPECT_EQ(rig.selected(), "USB: y");
}

// With no device and no remembered address, selecting "Network" opens the address dialog. The
// rig's default runner cancels it, so no base device is set, the file group stays disabled and
// nothing is read.
TEST(DeviceList, OnlyNetworkWithoutDevicesAndNothingRemembered) {
  MainFormRig rig;
  rig.create();
  rig.form->LosGehts();
  EXPECT_EQ(rig.entries(), "Network");
  EXPECT_EQ(rig.selected(), "Network");
  // The selection asked for an address; cancelled with nothing remembered.
  EXPECT_EQ(rig.runner.shown, std::vector<std::string>{"FormIpInput"});
  EXPECT_EQ(rig.engine->base, nullptr);
  EXPECT_FALSE(rig.form->gbFile->isEnabled());
  EXPECT_EQ(rig.engine->count("GetDeviceFirmwareVersionAndFlash"), 0);
}

TEST(DeviceList, RememberedHostIsSelectedWhenNoUsbDevice) {
  MainFormRig rig;
  rig.dns->setHost("a", {"10.0.0.1"});
  rig.dns->setHost("b", {"10.0.0.2"});
  // The settings keep lists as a count plus numbered entries (Host_0, Host_1, IP_0). The bare Host
  // and IP keys give the remembered selection. Hosts are listed before IPs, both after "Network".
  rig.create("HostCount=2\nHost_0=a\nHost_1=b\nHost=b\nIPCount=1\nIP_0=1.2.3.4\n");
  rig.form->LosGehts();
  EXPECT_EQ(rig.entries(), "Network|Host: a|Host: b|IP: 1.2.3.4");
  EXPECT_EQ(rig.selected(), "Host: b");
  EXPECT_EQ(rig.engine->count("SetBaseDevice Host: b"), 1);
  EXPECT_EQ(rig.ipInput->GetIpInput(), "b");  // preset from FHost
}

// Invalid devices (enumerated with an empty serial) give one error box whatever their number. The
// box starts with the first port and ends in singular or plural. Each one is still logged on its
// own, so the log count equals the number of invalid devices.
TEST(DeviceList, InvalidDevicesAreReportedOnceInOneMessage) {
  const struct {
    int invalid;
    const char* ending;
  } cases[] = {{1, "Please re-power Q+X Device and click Refresh button"},
               {3, "Please re-power Q+X Devices and click Refresh button"}};
  for (const auto& c : cases) {
    MainFormRig rig;
    rig.create();
    for (int i = 0; i < c.invalid; ++i)
      rig.engine->devices.push_back(MakeEnumeratedUsbDevice("", "/dev/ttyACM" + std::to_string(i)));
    rig.form->LosGehts();
    ASSERT_EQ(rig.prompt.errors.size(), 1u);
    const std::string& msg = rig.prompt.errors[0];
    // rfind at position 0 is a prefix test: the message must begin with the first device's text.
    EXPECT_EQ(msg.rfind("USB state of Q+X Device USB: /dev/ttyACM0 is invalid.\r\n", 0), 0u) << msg;
    // The last characters of the message are compared with the expected ending, so only the
    // singular or plural wording differs between cases.
    EXPECT_EQ(msg.substr(msg.size() - std::string(c.ending).size()), c.ending);
    EXPECT_EQ(rig.entries(), "Network");
    // The window's message list holds a single line, and none of the invalid devices got an entry.
    EXPECT_EQ(rig.form->ListBox->count(), 1);
    EXPECT_EQ(rig.logCount("ERROR: TMainForm.ListDevices USB state of Q+X Device"), c.invalid);
  }
}

// Host and IP are remembered without HostCount or IPCount, so no entries beyond "Network" are
// listed. The cancelled address dialog still leads to one network device made from those stored
// values.
TEST(DeviceList, CancelledNetworkInputStillBuildsTheRememberedDevice) {
  MainFormRig rig;
  rig.create("Host=zeb2\nIP=10.0.0.5\n");
  rig.form->LosGehts();
  EXPECT_EQ(rig.selected(), "Network");
  EXPECT_EQ(rig.networkMade, 1);
  auto* net = dynamic_cast<TQX_NetworkDevice*>(rig.engine->base.get());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->DeviceHost(), "zeb2");
  EXPECT_EQ(net->DeviceIP(), "10.0.0.5");
}

TEST(DeviceList, NetworkInputAddsAndSelectsTheEntry) {
  MainFormRig rig;
  rig.create();
  // Only the address dialog is answered: the IP is typed and OK is clicked, and the dialog's own
  // result is returned. Any other dialog is rejected.
  rig.runner.script = [&](QDialog& d) {
    if (&d != rig.ipInput.get()) return int(QDialog::Rejected);
    rig.ipInput->RemoteIP->setText("192.168.7.7");
    rig.ipInput->btn_okClick();
    return d.result();
  };
  rig.form->LosGehts();
  EXPECT_EQ(rig.entries(), "Network|IP: 192.168.7.7");
  EXPECT_EQ(rig.selected(), "IP: 192.168.7.7");
  // The typed address is kept in FIPs, the list the window saves as IP_n.
  EXPECT_EQ(rig.form->FIPs, std::vector<std::string>{"192.168.7.7"});
  EXPECT_EQ(rig.engine->count("GetDeviceFirmwareVersionAndFlash force=0 IP: 192.168.7.7"), 1);
}

// The window owns the network devices it makes: re-selecting the same entry
// keeps the object, anything else frees it once, and a relist never leaves
// a freed object in the window or the engine.
TEST(DeviceList, NetworkDeviceOwnership) {
  // Counts in this trace: Host x makes 1. Re-selecting x keeps the same object. Host y makes 2 and
  // frees 1. USB frees 2. Host x makes 3. The relist frees 3 and makes 4 for the re-selected
  // entry. The throwing relist frees 4, and destroy leaves made equal to freed.
  MainFormRig rig;
  rig.dns->setHost("x", {"10.0.0.1"});
  rig.dns->setHost("y", {"10.0.0.2"});
  rig.create("HostCount=2\nHost_0=x\nHost_1=y\nHost=x\n");
  rig.engine->devices = {MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0")};
  rig.form->LosGehts();
  // Selects the entry by its text and runs the change handler as a user's choice would.
  auto select = [&](const char* text) {
    rig.form->PortNameComboBox->setCurrentIndex(rig.form->PortNameComboBox->findText(QString::fromLatin1(text)));
    rig.form->PortNameComboBoxChange();
  };
  select("Host: x");
  ASSERT_EQ(rig.networkMade, 1);
  const TQX_BaseDevice* first = rig.engine->base.get();
  select("Host: x");
  EXPECT_EQ(rig.engine->base.get(), first);
  EXPECT_EQ(rig.networkMade, 1);
  select("Host: y");
  EXPECT_EQ(rig.networkMade, 2);
  EXPECT_EQ(rig.networkFreed, 1);
  select("USB: USB: AA01");  // a USB entry replaces it: freed too
  EXPECT_EQ(rig.networkFreed, 2);
  select("Host: x");
  rig.form->EnumerateBtnClick();  // relist: detached first, freed once
  EXPECT_EQ(rig.networkFreed, 3);
  EXPECT_EQ(rig.networkMade, 4);
  EXPECT_EQ(rig.selected(), "Host: x");
  EXPECT_TRUE(rig.logHas("TMainForm.ListDevices free old device"));
  // An enumeration that throws leaves a usable list and no dangling device.
  rig.engine->throwOnEnum = true;
  rig.form->EnumerateBtnClick();
  EXPECT_EQ(rig.networkFreed, 4);
  EXPECT_EQ(rig.entries(), "Network|Host: x|Host: y");
  rig.destroy();
  EXPECT_EQ(rig.networkFreed, rig.networkMade);
}

// Read results: -2 counts as no device, so the file group stays disabled and only a log line is
// written. -3 keeps the device selected, enables the file group and shows exactly one error box
// asking for a re-power.
TEST(DeviceList, ReadResultsDecideTheGroupsAndMessages) {
  MainFormRig rig;
  rig.create();
  rig.engine->devices = {MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0")};
  rig.engine->readResult = -2;
  rig.form->LosGehts();
  EXPECT_FALSE(rig.form->gbFile->isEnabled());
  EXPECT_TRUE(rig.logHas("TMainForm.CheckNewDevice open failed -> no device"));
  rig.engine->readResult = -3;
  rig.form->EnumerateBtnClick();
  EXPECT_TRUE(rig.form->gbFile->isEnabled());
  ASSERT_EQ(rig.prompt.errors.size(), 1u);
  EXPECT_EQ(rig.prompt.errors[0], "Can not write to device!\r\nPlease re-power Q+X Device and click Refresh button");
}

// Version fields come straight from the engine state. The serial is shown as eight upper-case hex
// digits (0x00A1B2C3 gives "00A1B2C3"). The window is shown so that isVisible can report the
// version-dependent controls.
TEST(DeviceList, VersionInfoAndVersionDependentControls) {
  MainFormRig rig;
  rig.create();
  rig.engine->devices = {MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0")};
  auto& st = rig.engine->state;
  st.FVersionString = "ZEB2 V1.8";
  st.FVersionSerialNumber = 0x00A1B2C3;
  st.FFWVersionString = "1.8";
  st.FVersionFeature = 0x4001;
  st.FFirmwareVersion = 18;
  st.HardFeature = 0x01;
  st.updated = true;
  rig.form->show();
  rig.form->LosGehts();
  EXPECT_EQ(rig.form->LabelSerialNumber->text().toStdString(), "00A1B2C3");
  EXPECT_EQ(rig.form->LabelFirmware->text().toStdString(), "1.8");
  EXPECT_EQ(rig.form->LabelHWString->text().toStdString(), "ZEB, F");
  EXPECT_EQ(rig.form->LabelMAC->text().toStdString(), "70B3D5F002C3");
  EXPECT_TRUE(rig.form->ReadConfigBtn->isVisible());
  EXPECT_TRUE(rig.form->LabelWarningStart->isVisible());
  EXPECT_TRUE(rig.form->cbUpdateConfiguration->isEnabled());
  // Firmware 44 hides the read button but keeps the start warning, as the table of the next test
  // also shows.
  st.FFirmwareVersion = 44;
  rig.form->EnumerateBtnClick();
  EXPECT_FALSE(rig.form->ReadConfigBtn->isVisible());
  EXPECT_TRUE(rig.form->LabelWarningStart->isVisible());
  // ESP: no read button, the factory switch in place of the boot loader.
  rig.engine->devices = {MakeEnumeratedUsbDevice("EE01", "/dev/ttyACM2", true)};
  st.FFirmwareVersion = 10;
  rig.form->EnumerateBtnClick();
  EXPECT_FALSE(rig.form->ReadConfigBtn->isVisible());
  EXPECT_FALSE(rig.form->LabelWarningStart->isVisible());
  EXPECT_FALSE(rig.form->cbSwitchFactory->isHidden());
  EXPECT_TRUE(rig.form->cbUpdateBootloader->isHidden());
  EXPECT_EQ(rig.form->FOpenDialogFilterIndex, 2);
}

// The read button and the two warnings belong to old ColdFire firmware: while
// a device is read neither its peer type nor its firmware is known (the
// engine holds -1), so none of them shows; after the read they show as the
// device's type and firmware say. A second read does not show the first
// one's answer while it runs.
TEST(DeviceList, ColdFireOnlyControlsWaitForTheRead) {
  // Per case: an ESP shows neither control. ColdFire 18 shows the read button and both warnings.
  // ColdFire 19 to 44 shows only the start warning. ColdFire 45 shows none. A USB ColdFire 18
  // behaves like the network one.
  const struct {
    const char* name;
    bool usb;
    TQX_PeerType peer;
    int firmware;
    bool readShown;
    bool startShown;
  } cases[] = {
      {"network ESP", false, ptESP, 10, false, false},
      {"network ColdFire 18", false, ptColdfire, 18, true, true},
      {"network ColdFire 19", false, ptColdfire, 19, false, true},
      {"network ColdFire 44", false, ptColdfire, 44, false, true},
      {"network ColdFire 45", false, ptColdfire, 45, false, false},
      {"USB ColdFire 18", true, ptColdfire, 18, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainFormRig rig;
    rig.create("IPCount=1\nIP_0=10.0.0.9\nIP=10.0.0.9\n");
    if (c.usb) rig.engine->devices = {MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0")};
    TMainForm& f = *rig.form;
    auto& st = rig.engine->state;
    // The read callback below sets the real firmware, so the visibility it records is taken while
    // the window still knows neither value.
    st.FFirmwareVersion = -1;  // not read yet
    st.updated = true;
    st.HardFeature = 0x01;
    std::vector<std::string> shownDuringReads;
    rig.engine->onRead = [&] {
      std::string shown;
      for (QWidget* w : {static_cast<QWidget*>(f.ReadConfigBtn), static_cast<QWidget*>(f.LabelWarningRead),
                         static_cast<QWidget*>(f.LabelWarningStart)})
        if (w->isVisible()) shown += w->objectName().toStdString() + " ";
      shownDuringReads.push_back(shown);
      // What the read learns.
      if (auto* net = dynamic_cast<testsupport::TypedNetworkDevice*>(rig.engine->base.get()))
        net->SetPeerTypeAsRead(c.peer);
      st.FFirmwareVersion = c.firmware;
    };
    f.show();
    f.LosGehts();
    ASSERT_EQ(rig.selected(), c.usb ? "USB: USB: AA01" : "IP: 10.0.0.9");
    EXPECT_EQ(f.ReadConfigBtn->isVisible(), c.readShown);
    EXPECT_EQ(f.LabelWarningRead->isVisible(), c.readShown);
    EXPECT_EQ(f.LabelWarningStart->isVisible(), c.startShown);
    // Refresh reads the device again (a new object for a network entry).
    f.EnumerateBtnClick();
    // One empty record for the first read and one for the Refresh read. The second shows that
    // controls made visible by the first read were hidden again before the next read ran.
    EXPECT_EQ(shownDuringReads, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(f.ReadConfigBtn->isVisible(), c.readShown);
    EXPECT_EQ(f.LabelWarningStart->isVisible(), c.startShown);
  }
}

// 0xFFFF in HardFeature marks the feature as not yet known. Each step resets it to that value
// before a relist to force the resolution again.
TEST(DeviceList, HardwareFeatureResolution) {
  MainFormRig rig;
  rig.create();
  rig.engine->devices = {MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0")};
  auto& st = rig.engine->state;
  // Taken from the version report without a dialog.
  st.HardFeature = 0xFFFF;
  st.FVersionFeature = 0x0003;
  st.updated = true;
  rig.form->LosGehts();
  // A non-zero feature in the version report is set directly, with no dialog shown.
  EXPECT_EQ(rig.engine->hardFeaturesSet, std::vector<uint16_t>{0x0003});
  EXPECT_TRUE(rig.runner.shown.empty());
  // Record read, no feature anywhere: the user is asked; Cancel reports it.
  st.HardFeature = 0xFFFF;
  st.FVersionFeature = 0;
  st.FVersionString = "ZEB2 V4";
  rig.form->EnumerateBtnClick();
  // With no feature anywhere, the FormHardFeature dialog is shown. The default runner cancels it,
  // which leaves the warning line in the list.
  ASSERT_EQ(rig.runner.shown, std::vector<std::string>{"FormHardFeature"});
  EXPECT_EQ(rig.hardFeature->LabelVersion->text().toStdString(),
            "WARNING: Device Feature missing!\r\nDevice Version String: ZEB2 V4");
  ASSERT_GE(rig.form->ListBox->count(), 1);
  // The list line repeats the dialog's warning with two spaces in place of the line break and asks
  // to contact Q+X.
  EXPECT_EQ(rig.form->ListBox->item(rig.form->ListBox->count() - 1)->text().toStdString(),
            "WARNING: Device Feature missing!  Device Version String: ZEB2 V4  Please contact Q+X");
  // OK stores the choice.
  rig.runner.script = [&](QDialog&) {
    rig.hardFeature->rbZR40->setChecked(true);
    return int(QDialog::Accepted);
  };
  st.HardFeature = 0xFFFF;
  rig.form->EnumerateBtnClick();
  EXPECT_EQ(rig.engine->hardFeaturesSet.back(), 0x08);
  // Record not read after a reset: unknown configuration plus a retry hint.
  st.HardFeature = 0xFFFF;
  st.updated = false;
  st.FZustandNachReset = true;
  rig.engine->readResult = -20;
  rig.prompt.errors.clear();
  rig.form->EnumerateBtnClick();
  ASSERT_EQ(rig.prompt.errors.size(), 1u);
  EXPECT_EQ(rig.prompt.errors[0], "Unknown hardware configuration!\r\nPlease read configuration from device.");
  EXPECT_EQ(rig.form->ListBox->item(rig.form->ListBox->count() - 1)->text().toStdString(),
            "Please retry: click refresh button");
}

// The address edits of an ESP device can be changed exactly while "static
// IP address" is checked, whatever device was shown before: one read after
// another on the same list entry, each step the device shown after the one
// above it, the first in a new window. Showing a device marks nothing as
// changed, and a ColdFire device's address edits stay usable throughout.
TEST(DeviceList, EspAddressEditsFollowTheAddressModeShown) {
  MainFormRig rig;
  rig.create();
  TMainForm& f = *rig.form;
  tool::TConfigPanel& p = *f.ConfigPanel;
  // Each step re-reads a single device on ttyACM0 after the one before it. This covers transitions
  // static to unread, unread to dynamic, ESP to ColdFire and back, and repeated reads of the same
  // mode.
  const struct {
    const char* what;
    bool esp;
    bool staticAddress;  // bit 6 of the device's hard-feature word
    bool read;
  } steps[] = {
      {"ESP, static address", true, true, true},
      {"ESP whose record could not be read", true, true, false},
      {"ESP, dynamic address", true, false, true},
      {"ESP, static address", true, true, true},
      {"ESP whose record could not be read", true, true, false},
      {"ESP, static address", true, true, true},
      {"ESP, static address, read again", true, true, true},
      {"ColdFire", false, false, true},
      {"ESP, dynamic address", true, false, true},
      {"ESP, dynamic address, read again", true, false, true},
      {"ColdFire", false, false, true},
      {"ESP, static address", true, true, true},
      {"ColdFire", false, false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    rig.engine->devices = {MakeEnumeratedUsbDevice(step.esp ? "EE01" : "CF18", "/dev/ttyACM0", step.esp)};
    auto& st = rig.engine->state;
    st.FFirmwareVersion = step.esp ? 114 : 45;
    // An ESP device gets 0x28 and a ColdFire 0x01. The address mode itself lives only in the
    // record's 0x40 bit set below.
    st.HardFeature = step.esp ? 0x28 : 0x01;
    st.updated = step.read;
    rig.engine->readResult = step.read ? 0 : -20;
    TQX_FlashVariables rec = testsupport::SampleConfigRecord(step.esp);
    // The static bit is set in both the 16- and 32-bit feature words of the record.
    if (step.staticAddress) {
      rec.HardFeature |= 0x40;
      rec.HardFeature32 |= 0x40;
    }
    rec.updated = step.read;
    rig.engine->flash = rec;
    f.EnumerateBtnClick();
    ASSERT_EQ(rig.selected(), step.esp ? "USB: USB: EE01" : "USB: USB: CF18");
    if (step.esp) {
      // An unread record shows as dynamic. For example, the "could not be read" step has
      // staticAddress true but read false, so the edits must be disabled.
      const bool shownStatic = step.read && step.staticAddress;
      EXPECT_EQ(p.rbStaticIP->isChecked(), shownStatic);
      EXPECT_EQ(p.rbDynamicIP->isChecked(), !shownStatic);
      for (QWidget* w : std::initializer_list<QWidget*>{p.ESPIpAddressEdit, p.ESPSubnetmaskEdit, p.ESPGatewayEdit,
                                                        p.ESPLabelIPaddress, p.ESPLabelSubnetmask,
                                                        p.ESPLabelGateway})
        EXPECT_EQ(w->isEnabledTo(p.ESPgbIP), shownStatic) << w->objectName().toStdString();
    } else {
      for (QLineEdit* e : {p.CFIpAddressEdit, p.CFSubnetmaskEdit, p.CFGatewayEdit}) {
        EXPECT_TRUE(e->isEnabledTo(p.CFgbIP)) << e->objectName().toStdString();
        // ColdFire edits stay enabled and show the record's address, subnet mask and gateway in
        // that order.
        EXPECT_EQ(e->text().toStdString(), e == p.CFIpAddressEdit ? rec.IPAddress
                                           : e == p.CFSubnetmaskEdit ? rec.Subnetmask
                                                                     : rec.Gateway);
      }
    }
    // IsRed on the shared labels and edits must stay false after a show, and the update checkbox
    // must stay unchecked.
    for (QWidget* w : std::initializer_list<QWidget*>{p.LabelDynamicIP, p.LabelStaticIP, p.IpAddressEdit,
                                                      p.SubnetmaskEdit, p.GatewayEdit})
      EXPECT_FALSE(tool::TConfigPanel::IsRed(w)) << w->objectName().toStdString();
    EXPECT_FALSE(f.cbUpdateConfiguration->isChecked());
    // For a read record, reading the panel back into a copy of it must give no error and no
    // changed flags.
    if (step.read) {
      std::string error;
      TQX_FlashVariables out = rec;
      p.GetConfig(error, out);
      EXPECT_EQ(error, "");
      EXPECT_EQ(out.ChangedFlags, 0);
    }
  }
}

// One device-change notification: event code, device type, whether an update runs, the engine call
// it should cause, the expected number of relists and the log text.
struct ChangeCase {
  uint32_t event;
  uint32_t type;
  bool running;
  const char* call;  // engine call expected ("" none)
  int relists;
  const char* logText;
};

TEST(DeviceChange, RoutedToTheEngineAndRelistedWhenNoUpdateRuns) {
  // Type 5 arrivals relist only when no update runs. Type 3 port events are passed on without a
  // relist. Type 2 is ignored with a log line. Event 0x0018 is only logged. Event 7 leaves no
  // trace at all. Every case returns 1.
  const ChangeCase cases[] = {
      {kArrival, 5, false, "UsbAttached VID_B0B0&PID_0C01#AA01", 1, "TMainForm.WMDeviceChange: enumerate again"},
      {kRemove, 5, true, "UsbDetached VID_B0B0&PID_0C01#AA01", 0, "TMainForm.WMDeviceChange: device interface detached"},
      {kArrival, 3, false, "PortAttached VID_B0B0&PID_0C01#AA01", 0, "TMainForm.WMDeviceChange: device port attached"},
      {kRemove, 3, false, "PortDetached VID_B0B0&PID_0C01#AA01", 0, "TMainForm.WMDeviceChange: device port detached"},
      {kArrival, 2, false, "", 0, "TMainForm.WMDeviceChange: ignore device type=00000002"},
      {0x0018, 5, false, "", 0, "TMainForm.WMDeviceChange: wParam=0018"},
      {7, 5, false, "", 0, ""},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.logText);
    MainFormRig rig;
    rig.create();
    rig.form->LosGehts();
    // Clearing the calls drops the enumeration and read done by LosGehts, so the counts cover only
    // the notification.
    rig.engine->calls.clear();
    rig.form->FRunning = c.running;
    EXPECT_EQ(rig.form->WMDeviceChange(c.event, c.type, "VID_B0B0&PID_0C01#AA01"), 1);
    EXPECT_EQ(rig.engine->count("EnumUsbDevices"), c.relists);
    if (*c.call) {
      EXPECT_EQ(rig.engine->count(c.call), 1);
    } else {
      // count matches partial call texts, so this sum covers every Usb… and Port… call the engine
      // saw.
      EXPECT_EQ(rig.engine->count("Usb") + rig.engine->count("Port"), 0);
    }
    if (*c.logText) {
      EXPECT_TRUE(rig.logHas(c.logText));
    }
    if (c.event == 7) {
      EXPECT_EQ(rig.logCount("TMainForm.WMDeviceChange"), 0);
    }
  }
}

// A notification that arrives while an engine call processes events reaches
// the engine at once; its relisting waits until the call has returned.
TEST(DeviceChange, NotificationDuringASelectionReadRelistsOnceAfterIt) {
  // The notification is injected inside the first selection read. The engine gets the attach at
  // once, but the relist runs only after the read returns: two enumerations and two reads in all.
  MainFormRig rig;
  rig.create();
  rig.engine->devices = {MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0")};
  rig.engine->flash = testsupport::SampleConfigRecord(false);
  int injected = 0;
  rig.engine->onRead = [&] {
    // Only the first read injects; the relist's own read must not start another notification.
    if (injected++ > 0) return;
    EXPECT_TRUE(rig.form->Busy());
    EXPECT_FALSE(rig.form->gbSelectDevice->isEnabled());
    rig.form->WMDeviceChange(kArrival, 5, "VID_B0B0&PID_0C01#BB02");
    EXPECT_EQ(rig.engine->count("EnumUsbDevices"), 1);  // nothing nested
    // Clicks that arrive meanwhile do nothing; Start too, with an action
    // checked, where it would write a configuration inside the read.
    rig.form->EnumerateBtnClick();
    rig.form->PortNameComboBoxChange();
    rig.form->ReadConfigBtnClick();
    rig.form->cbUpdateConfiguration->setChecked(true);
    rig.form->UpdateWorkflow->StartBtnClick();
    rig.form->cbUpdateConfiguration->setChecked(false);
    EXPECT_EQ(rig.engine->count("EnumUsbDevices"), 1);
    EXPECT_EQ(rig.engine->count("GetDeviceFirmwareVersionAndFlash"), 1);
    EXPECT_EQ(rig.engine->count("ReadConfig"), 0);
    EXPECT_EQ(rig.engine->count("SetFlashVariables"), 0);
  };
  rig.form->LosGehts();
  EXPECT_EQ(rig.engine->count("UsbAttached VID_B0B0&PID_0C01#BB02"), 1);
  EXPECT_EQ(rig.engine->count("EnumUsbDevices"), 2);
  EXPECT_EQ(rig.engine->count("GetDeviceFirmwareVersionAndFlash"), 2);
  EXPECT_FALSE(rig.form->Busy());
  EXPECT_TRUE(rig.form->gbSelectDevice->isEnabled());
}

// The first error box injects an arrival while it is open. The relist waits for it, and the second
// listing rebuilds the list rather than appending to it.
TEST(DeviceChange, NotificationWhileTheInvalidDeviceBoxIsOpenWaitsToo) {
  MainFormRig rig;
  rig.create();
  rig.engine->devices = {MakeEnumeratedUsbDevice("", "/dev/ttyACM0"), MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM1")};
  int boxes = 0;
  rig.prompt.onError = [&](const std::string&) {
    if (boxes++ == 0) rig.form->WMDeviceChange(kArrival, 5, "VID_B0B0&PID_0C01#CC03");
  };
  rig.form->LosGehts();
  EXPECT_EQ(rig.engine->count("UsbAttached"), 1);
  EXPECT_EQ(rig.engine->count("EnumUsbDevices"), 2);
  EXPECT_EQ(rig.entries(), "USB: USB: AA01|Network");  // built once, no doubled entries
}

// FRunning is set by hand around a direct read. The removal inside it goes to the engine, and no
// relist follows, not even after FRunning is cleared.
TEST(DeviceChange, RemovalDuringAnUpdateNeverRelists) {
  MainFormRig rig;
  rig.create();
  rig.engine->devices = {MakeEnumeratedUsbDevice("AA01", "/dev/ttyACM0")};
  rig.form->LosGehts();
  rig.engine->calls.clear();
  rig.form->FRunning = true;  // as a Start Update click sets it around its engine calls
  rig.engine->onRead = [&] { rig.form->WMDeviceChange(kRemove, 5, "VID_B0B0&PID_0C01#AA01"); };
  rig.form->CheckNewDevice();
  rig.form->FRunning = false;
  EXPECT_EQ(rig.engine->count("UsbDetached VID_B0B0&PID_0C01#AA01"), 1);
  EXPECT_EQ(rig.engine->count("EnumUsbDevices"), 0);
}

// The usb subsystem maps to device type 5 with the usb name, and tty maps to type 3 with the port
// path. Add and Remove map to arrival and removal; other subsystems or actions give no
// notification.
TEST(DeviceChange, UdevEventsMapToNotifications) {
  platform::UsbEvent usbAdd;
  usbAdd.action = platform::UsbAction::Add;
  usbAdd.subsystem = "usb";
  usbAdd.usbName = "VID_ABCD&PID_0012#12_34";
  auto c = tool::DeviceChangeFromUsbEvent(usbAdd);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->event, kArrival);
  EXPECT_EQ(c->deviceType, 5u);
  EXPECT_EQ(c->name, "VID_ABCD&PID_0012#12_34");

  platform::UsbEvent ttyRemove;
  ttyRemove.action = platform::UsbAction::Remove;
  ttyRemove.subsystem = "tty";
  ttyRemove.portPath = "/dev/serial/by-id/usb-QX_ZEB2_AA01-if00";
  c = tool::DeviceChangeFromUsbEvent(ttyRemove);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->event, kRemove);
  EXPECT_EQ(c->deviceType, 3u);
  EXPECT_EQ(c->name, ttyRemove.portPath);

  platform::UsbEvent hid = usbAdd;
  hid.subsystem = "hidraw";
  EXPECT_FALSE(tool::DeviceChangeFromUsbEvent(hid));
  platform::UsbEvent bind = usbAdd;
  bind.action = platform::UsbAction::Other;
  bind.actionText = "bind";
  EXPECT_FALSE(tool::DeviceChangeFromUsbEvent(bind));
}

}  // namespace
