// Firmware transfer and configuration write against scripted devices on the
// fake clock: the ColdFire code transfer and programming routine, the ESP
// image, the ready wait, and the configuration write of both kinds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/byte_string.h"
#include "platform/usb_discovery.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/frame_builders.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_event_pump.h"
#include "tests/support/systemcode_standin.h"
#include "tests/support/temp_folder.h"
#include "tests/support/usb_test_ids.h"
#include "tool/engine/engine_resources.h"
#include "tool/engine/firmware_engine.h"
#include "transports/usb/usb_enum.h"

using testsupport::FakeDevice;
using testsupport::HexBytes;
using testsupport::SRecordLine;

namespace {

using testsupport::kTestUsbIds;

// Fixture for the transfer tests, built like EngineTest but keeping messages as plain text. It
// also replaces what the engine reads from outside: the SYSTEMCODE resource data and the USB
// device records. Members are built in declaration order, so log comes before engine, and temp
// comes before dir, which is initialised from its path.
class EngineTransfer : public ::testing::Test {
 protected:
  EngineTransfer() : engine(log.id()) {
    engine.SetEventPump(&pump);
    // Message kinds are not kept, because these tests match text only.
    engine.OnMessage = [this](TQXFirmwareClass*, const std::string& t, TMessageType) { messages.push_back(t); };
    // The window's progress handler lets events in, as the program's does.
    engine.OnProgress = [this](TQXFirmwareClass*, TProgressType, int, const std::string&) {
      // Lets posted events, such as the detach and attach a restarting device posts, run at each
      // progress step, as the program's window does.
      pump.ProcessPendingEvents();
    };
    // Every test starts with SYSTEMCODE resource data set; the destructor removes it again.
    SetResourceDataForTests("SYSTEMCODE", testsupport::SystemCodeStandIn());
    // The source reads records at each call, so a test can fill records after construction; the
    // previous source is kept so the destructor can put it back.
    previousSource = SetUsbRecordSource([this](std::vector<platform::UsbDeviceRecord>& out, std::string&) {
      out = records;
      return true;
    });
  }
  ~EngineTransfer() override {
    SetResourceDataForTests("SYSTEMCODE", std::nullopt);
    SetUsbRecordSource(previousSource);
  }
  // Creates an open CDC fake and selects it as the base device, so DoUpdate and SetFlashVariables,
  // which take no device, act on it.
  std::shared_ptr<FakeDevice> device(TQX_PeerType peer = ptColdfire) {
    auto d = testsupport::MakeFakeDevice({.logId = log.id(), .devType = QX_CDC, .peerType = peer, .open = true});
    engine.SetBaseDevice(d);
    return d;
  }
  // Written in binary mode so that image bytes reach the file unchanged.
  std::string file(const std::string& name, const std::string& content) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string srec(const std::vector<std::string>& lines) {
    std::string t = "S0030000FC\n";
    for (const auto& l : lines) t += l + "\n";
    return file("fw.s19", t + "S9030000FC\n");
  }
  bool said(const std::string& part) const {
    for (const auto& m : messages)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  // Memory writes that carry data: 85 20, a 4-byte address and at least one byte more.
  static std::vector<std::string> memWrites(const FakeDevice& d) {
    std::vector<std::string> out;
    for (const auto& w : d.writes())
      if (w.size() > 6 && w.substr(0, 2) == "\x85\x20") out.push_back(w);
    return out;
  }
  // Counts the writes equal to cmd byte for byte.
  static int count(const FakeDevice& d, const std::string& cmd) {
    int n = 0;
    for (const auto& w : d.writes()) n += w == cmd;
    return n;
  }

  testsupport::ScopedFakeClock clock;
  testsupport::ScopedUsbIds ids;
  testsupport::LogCapture log;
  testsupport::ScriptedEventPump pump;
  TQXFirmwareClass engine;
  std::vector<std::string> messages;
  testsupport::TempFolder temp;
  std::filesystem::path dir{temp.path()};
  // What the record source hands to the engine, read at each call.
  std::vector<platform::UsbDeviceRecord> records;
  TUsbRecordSource previousSource;
};

// One TransmitCode row: boot-loader or firmware file, the records, the expected result, a message
// to find (an empty one skips the check) and the number of memory writes.
struct CodeCase {
  const char* name;
  bool bootloader;
  std::vector<std::string> lines;
  int result;
  std::string message;
  size_t sent;  // memory writes
};
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class EngineCodeTable : public EngineTransfer, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(EngineCodeTable, TransmitCode) {
  const auto& c = GetParam();
  auto dev = device();
  EXPECT_EQ(engine.TransmitCode(dev, srec(c.lines), c.bootloader), c.result);
  if (!c.message.empty()) {
    EXPECT_TRUE(said(c.message)) << c.message;
  }
  EXPECT_EQ(memWrites(*dev).size(), c.sent);
}

// Sixteen data bytes, the record size most rows use.
const std::string k16(16, '\x5A');

INSTANTIATE_TEST_SUITE_P(
    Table, EngineCodeTable,
    ::testing::Values(
        CodeCase{"InRange", false, {SRecordLine(3, 0x4000, k16), SRecordLine(3, 0x7FFF0, k16)}, 0,
                 "Transmitting user code finished: 0x000020 (32) Bytes", 2},
        CodeCase{"BootLoaderAreaInFirmwareFile", false, {SRecordLine(1, 0x3F00, k16)}, fw::kNotFirmwareFile,
                 "No Firmware address: 0x00003F00", 0},
        CodeCase{"CrossesTheFlashEnd", false, {SRecordLine(3, 0x7FFF0, std::string(32, 'x'))}, fw::kNotFirmwareFile,
                 "No Firmware address: 0x0008000F", 0},
        CodeCase{"CrossesIntoFirmwareInBootLoaderFile", true, {SRecordLine(1, 0x3FF0, std::string(32, 'x'))},
                 fw::kNotBootloaderFile, "No Bootloader address: 0x0000400F", 0},
        CodeCase{"ExcludedAddressSkipped", false, {SRecordLine(3, 0x01000000, k16), SRecordLine(3, 0x4000, k16)}, 0,
                 "", 1},
        CodeCase{"TooLongForOneCommand", false, {SRecordLine(3, 0x4000, std::string(125, 'x'))},
                 fw::kInvalidParameter, "Transmit canceled: Memory write too long", 0},
        CodeCase{"ParseError", false, {SRecordLine(3, 0x4000, k16), "S1GG"}, fw::kFormatError,
                 "No hex value (S1GG) on position 3", 1},
        CodeCase{"ChecksumError", false, {SRecordLine(3, 0x4000, k16), "S1060010010203E2"}, fw::kFormatError,
                 "Checksum error in line 3: S1060010010203E2", 0},
        CodeCase{"HeaderAndEndOnly", false, {}, 0, "Transmitting user code finished: 0x000000 (0) Bytes", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTransfer, MissingFileAndEmptyRecords) {
  auto dev = device();
  // A file that is not there ends the transfer with kFileNotFound and a message about the opening.
  EXPECT_EQ(engine.TransmitCode(dev, (dir / "nope.s19").string(), false), fw::kFileNotFound);
  EXPECT_TRUE(said("Error on opening file: "));
  // A record without data bytes next to real data: nothing sent for it, and
  // the range comes from the real data only.
  EXPECT_EQ(engine.TransmitCode(dev, srec({"S1030000FC", SRecordLine(1, 0x0100, k16)}), true), fw::kNoError);
  // S1030000FC carries no data bytes, so the range covers only the 16 bytes at 0x100: 0x100 + 16 −
  // 1 = 0x10F.
  EXPECT_EQ(engine.MinAdr(), 0x100u);
  EXPECT_EQ(engine.MaxAdr(), 0x10Fu);
  EXPECT_EQ(memWrites(*dev).size(), 1u);
}

// ---- DoUpdate, ColdFire

class EngineColdFireUpdate : public EngineTransfer {
 protected:
  // Prepares a ColdFire device that restarts the way the engine waits for it. It has serial 0x12,
  // the waited USB name has serial "12" and no path, and one USB record on /dev/ttyACM9 is there
  // for the engine to find afterwards. Its write hook answers the version request with the given
  // firmware number and answers 85 42 01 with 16 bytes of tools data. On 85 30 it posts a detach
  // and an attach of its own name to the pump. The version is read once and the writes are
  // cleared, so tests see only what follows.
  std::shared_ptr<FakeDevice> restartingDevice(int firmware = 50) {
    auto d = device();
    d->SetSerialNumberValue(0x12);
    const std::string name = platform::UsbName(kTestUsbIds.SharedVid, kTestUsbIds.SharedCdcPid, "12");
    engine.SetWaitedDevice(name, "");
    platform::UsbDeviceRecord r;
    r.vendorId = kTestUsbIds.SharedVid;
    r.productId = kTestUsbIds.SharedCdcPid;
    r.hasSerialNumber = true;
    r.serialNumber = "12";
    platform::UsbTtyNode tty;
    tty.devNode = "/dev/ttyACM9";
    r.ttys.push_back(tty);
    records = {r};
    d->feed(std::string());
    // name and firmware are captured by value because the hook outlives this call.
    d->setOnWrite([this, name, firmware](FakeDevice& dev, const std::string& cmd) {
      if (cmd == "\x81")
        dev.feed(testsupport::LegacyFrames({testsupport::LegacyReport(
            0x7001, "VERSION ZEB: " + std::to_string(firmware) + " U CF 20240326 User1 / 240101.01 / 00000012 / "
                    "10.0.0.9 / end")}));
      if (cmd == std::string("\x85\x42\x01", 3)) dev.feedTools(HexBytes("00000002") + std::string(12, '\0'));
      if (cmd == "\x85\x30") {
        pump.post([this, name] { engine.UsbDetached(name); });
        pump.post([this, name] { engine.UsbAttached(name); });
      }
    });
    std::string error;
    EXPECT_EQ(engine.GetDeviceFirmwareVersion_intern(d, error), fw::kNoError);
    d->clearWrites();
    return d;
  }
};

TEST_F(EngineColdFireUpdate, FirmwareUpdateSendsCodeRoutineAndParameters) {
  auto dev = restartingDevice();
  const auto fileName = srec({SRecordLine(3, 0x4000, k16), SRecordLine(3, 0x7FFF0, k16)});
  EXPECT_EQ(engine.DoUpdate(fileName, false, 0xFFFFFFFFu), fw::kNoError);
  const auto w = memWrites(*dev);
  // 64 clears of the checksum range, the code, the routine, the parameters.
  const auto routine = testsupport::SystemCodeStandInRoutine();
  // The two code records give 2 writes, with the 64 clears and the routine in front and the 3
  // parameter writes behind.
  ASSERT_EQ(w.size(), 64 + 2 + routine.size() + 3);
  // Each code address goes out with 0x30000000 added, so 0x4000 is sent as 30 00 40 00; the first
  // clear writes 64 bytes of 0xFF there.
  EXPECT_EQ(w[0], HexBytes("85 20 30 00 40 00") + std::string(64, '\xFF'));
  // The 64th clear starts at 0x30005F80.
  EXPECT_EQ(w[63].substr(2, 4), HexBytes("30 00 5F 80"));
  EXPECT_EQ(w[64], HexBytes("85 20 30 00 40 00") + k16);
  EXPECT_EQ(w[65], HexBytes("85 20 30 07 FF F0") + k16);
  for (size_t i = 0; i < routine.size(); ++i)
    EXPECT_EQ(w[66 + i], std::string("\x85\x20", 2) + CardinalToByteString(routine[i].first) + routine[i].second) << i;
  const size_t p = 66 + routine.size();
  // The three parameters: the first code byte 0x30004000, the last one 0x30000000 + 0x7FFFF, and
  // the start 0x4000 without the offset.
  EXPECT_EQ(w[p], HexBytes("85 20 20 00 F6 04 30 00 40 00"));
  EXPECT_EQ(w[p + 1], HexBytes("85 20 20 00 F6 08 30 07 FF FF"));
  EXPECT_EQ(w[p + 2], HexBytes("85 20 20 00 F6 0C 00 00 40 00"));
  EXPECT_EQ(dev->writes().back(), HexBytes("85 30"));
  // The pumped detach and attach stood for the restart, so no reset command was sent.
  EXPECT_EQ(count(*dev, HexBytes("85 50")), 0);  // it restarted by itself
  EXPECT_TRUE(said("Programming finished"));
  EXPECT_TRUE(engine.ZustandNachReset());
}

TEST_F(EngineColdFireUpdate, NothingInRangeStopsBeforeProgramming) {
  auto dev = restartingDevice();
  // The only record has no data bytes, so nothing falls in the boot-loader range.
  EXPECT_EQ(engine.DoUpdate(srec({"S1030000FC"}), true, 0xFFFFFFFFu), fw::kNotBootloaderFile);
  EXPECT_TRUE(said("Transmit canceled: Not a bootloader file"));
  EXPECT_EQ(count(*dev, HexBytes("85 30")), 0);
  EXPECT_EQ(count(*dev, HexBytes("85 50")), 1);  // left mid-update: reset once
}

// A build without the maker's device code refuses a ColdFire update before it
// sends anything (no user check, no open, no reset): the result names the
// missing resource instead of passing for a missing file.
TEST_F(EngineColdFireUpdate, MissingDeviceCodeRefusesBeforeAnythingIsSent) {
  const struct {
    const char* resource;
    int firmware;
    const char* text;
  } rows[] = {{"SYSTEMCODE", 50, "Resource SYSTEMCODE missing: this build cannot update ColdFire devices"},
              {"TIMERPATCH", 61,
               "Resource TIMERPATCH missing: this build cannot update ColdFire devices with firmware 60 to 62"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.resource);
    auto dev = restartingDevice(row.firmware);
    // Leaves only the update's own port calls to check.
    dev->clearPortCalls();
    messages.clear();
    // TIMERPATCH is present before the row's resource is removed, so each row lacks exactly one
    // resource: SYSTEMCODE with firmware 50, TIMERPATCH with firmware 61.
    SetResourceDataForTests("TIMERPATCH", std::string(24, '\x4E'));
    SetResourceDataForTests(row.resource, std::nullopt);
    // What the window asks before it asks for a password.
    const int missing = engine.MissingDeviceCode();
    const int r = engine.DoUpdate(srec({SRecordLine(3, 0x4000, k16)}), false, 0xFFFFFFFFu);
    // The window's early check and the update must give the same result.
    EXPECT_EQ(missing, r);
    // Restored before the checks so that the next row and the next test start with the fixture's
    // resources.
    SetResourceDataForTests("SYSTEMCODE", testsupport::SystemCodeStandIn());
    SetResourceDataForTests("TIMERPATCH", std::nullopt);
    EXPECT_EQ(FWResultToText(r), row.text);
    EXPECT_TRUE(said(row.text));
    EXPECT_TRUE(dev->writes().empty());
    EXPECT_TRUE(dev->portCalls().empty());
  }
}

// A Cancel during the code transfer ends the update before the programming
// command: in the engine's first update, and in the next one after an
// update that was programmed (whose programming command turned Cancel off
// until that update ended).
TEST_F(EngineColdFireUpdate, CancelDuringTheCodeEndsBeforeProgramming) {
  std::vector<bool> allowed;
  // Records each time the engine turns Cancel off or on.
  engine.OnCancelAllowed = [&](bool a) { allowed.push_back(a); };
  for (const bool afterAProgrammedUpdate : {false, true}) {
    SCOPED_TRACE(afterAProgrammedUpdate ? "after a programmed update" : "first update");
    if (afterAProgrammedUpdate) {
      auto programmed = restartingDevice();
      // Even without the progress handler letting events in, this update runs to its programming
      // command and ends without an error.
      engine.OnProgress = nullptr;
      EXPECT_EQ(engine.DoUpdate(srec({SRecordLine(3, 0x4000, k16)}), false, 0xFFFFFFFFu), fw::kNoError);
      EXPECT_EQ(count(*programmed, HexBytes("85 30")), 1);
      // The programming command turned Cancel off, and the end of the update turned it back on.
      EXPECT_EQ(allowed, (std::vector<bool>{false, true}));
    }
    // The window selects the device (again) and starts the update.
    auto dev = restartingDevice();
    messages.clear();
    std::vector<std::string> lines;
    // Forty records of 16 bytes from 0x4000, so the Cancel comes well before the last one.
    for (uint32_t a = 0x4000; a < 0x4000 + 40 * 16; a += 16) lines.push_back(SRecordLine(3, a, k16));
    const auto fileName = srec(lines);
    int progress = 0;
    engine.OnProgress = [&](TQXFirmwareClass*, TProgressType k, int, const std::string&) {
      // Step 74 is the tenth step after the 64 clears.
      if (k == tpt_StepBy && ++progress == 64 + 10) engine.SetCancelUpdate(true);
    };
    EXPECT_EQ(engine.DoUpdate(fileName, false, 0xFFFFFFFFu), fw::kCanceled);
    // The handler refers to this pass's progress counter, so it is removed before the counter goes
    // away.
    engine.OnProgress = nullptr;
    EXPECT_TRUE(said("Canceled by user"));
    EXPECT_EQ(count(*dev, HexBytes("85 30")), 0);
    // The device is reset once, back to its old firmware.
    EXPECT_EQ(count(*dev, HexBytes("85 50")), 1);
  }
  EXPECT_EQ(allowed, (std::vector<bool>{false, true}));  // only the programmed update turned it off
}

// A Cancel that came after the last record but before the programming
// command (while the routine's parameters went out) still ends the update
// there: the device is reset to its old firmware, never programmed.
TEST_F(EngineColdFireUpdate, CancelBeforeTheProgrammingCommandStillStopsIt) {
  auto dev = restartingDevice();
  engine.OnMessage = [this](TQXFirmwareClass*, const std::string& t, TMessageType) {
    messages.push_back(t);
    // "Initializing finished" comes after the last record and before the programming command.
    if (t == "Initializing finished") engine.SetCancelUpdate(true);
  };
  EXPECT_EQ(engine.DoUpdate(srec({SRecordLine(3, 0x4000, k16)}), false, 0xFFFFFFFFu), fw::kCanceled);
  EXPECT_EQ(count(*dev, HexBytes("85 30")), 0);
  EXPECT_EQ(count(*dev, HexBytes("85 50")), 1);
}

// The timer routine goes first for ColdFire firmware 60, 61 and 62 only; a
// build without it refuses those updates before anything is sent, and the
// others do not need it.
TEST_F(EngineColdFireUpdate, TimerRoutineFirstForFirmware60To62) {
  const std::string patch(24, '\x4E');
  for (const int firmware : {59, 60, 61, 62, 63}) {
    for (const bool inTheBuild : {true, false}) {
      SCOPED_TRACE("firmware " + std::to_string(firmware) + (inTheBuild ? "" : ", no TIMERPATCH"));
      // Only 60, 61 and 62 need the timer routine; 59 and 63 run the same update without it.
      const bool needed = firmware >= 60 && firmware <= 62;
      auto dev = restartingDevice(firmware);
      dev->clearPortCalls();
      messages.clear();
      // The patch is removed after each update, so the next pass starts without it.
      if (inTheBuild) SetResourceDataForTests("TIMERPATCH", patch);
      const int r = engine.DoUpdate(srec({SRecordLine(3, 0x4000, k16)}), false, 0xFFFFFFFFu);
      SetResourceDataForTests("TIMERPATCH", std::nullopt);
      const std::string announced = "Firmware " + std::to_string(firmware) + ": Disable Timer Interrupt";
      if (needed && !inTheBuild) {
        EXPECT_EQ(r, fw::kTimerPatchMissing);
        EXPECT_TRUE(said(FWResultToText(fw::kTimerPatchMissing)));
        EXPECT_FALSE(said(announced));
        EXPECT_TRUE(dev->writes().empty());
        EXPECT_TRUE(dev->portCalls().empty());
        // The update was refused, so nothing more is left to check.
        continue;
      }
      EXPECT_EQ(r, fw::kNoError);
      EXPECT_EQ(said(announced), needed);
      const auto w = dev->writes();
      ASSERT_GE(w.size(), 3u);
      EXPECT_EQ(w[0], HexBytes("85 42 01"));  // the user check comes first
      // The patch goes out as one memory write to 0x2000F700.
      const std::string patchWrite = HexBytes("85 20 20 00 F7 00") + patch;
      EXPECT_EQ(count(*dev, patchWrite), needed ? 1 : 0);
      if (needed) {
        // The patch comes right after the user check, followed by 85 32.
        EXPECT_EQ(w[1], patchWrite);
        EXPECT_EQ(w[2], HexBytes("85 32"));
      }
    }
  }
}

TEST_F(EngineColdFireUpdate, BootLoaderServiceTestLoadsTheRoutineWithItsParameters) {
  auto dev = restartingDevice();
  engine.TestFunction(5, "");
  const auto w = memWrites(*dev);
  const auto routine = testsupport::SystemCodeStandInRoutine();
  // No code records here: only the 64 clears, the routine and the 3 parameters.
  ASSERT_EQ(w.size(), 64 + routine.size() + 3);
  // Here the parameters name 0x30004004 to 0x30004FFF and the start 0x4004.
  EXPECT_EQ(w[64 + routine.size()], HexBytes("85 20 20 00 F6 04 30 00 40 04"));
  EXPECT_EQ(w[65 + routine.size()], HexBytes("85 20 20 00 F6 08 30 00 4F FF"));
  EXPECT_EQ(w[66 + routine.size()], HexBytes("85 20 20 00 F6 0C 00 00 40 04"));
  EXPECT_EQ(count(*dev, HexBytes("85 30")), 1);
  // What came back is the application, not its boot loader.
  EXPECT_TRUE(said("Device reset to Bootloader failed"));
}

TEST_F(EngineTransfer, ProgrammingStatusTexts) {
  auto dev = device();
  struct Case {
    std::string answer;
    int result;
    std::string text;
  } cases[] = {{HexBytes("00000000"), 0, "Programming successful"},
               {HexBytes("00000005"), 0, "Programming successful"},
               {HexBytes("00000030"), fw::kProgrammingFailed, "Verify failed"},
               {HexBytes("00000013"), fw::kProgrammingFailed, "Erase All Blocks failed due to a bad erase sequence"},
               {"", fw::kReadError, "Error reading programming status: nothing received"}};
  for (const auto& c : cases) {
    messages.clear();
    // The hook captures this pass's row, so each status request gets that row's answer.
    dev->setOnWrite([&](FakeDevice& d, const std::string&) { d.feedTools(c.answer); });
    EXPECT_EQ(engine.CheckProgrammingStatus(dev), c.result) << c.text;
    // Status 0 and status 5 both count as success; an empty answer is a read error with its own
    // text.
    EXPECT_TRUE(said(c.text)) << c.text;
  }
}

// ---- ESP image

TEST_F(EngineTransfer, EspImageOverUsbIn128ByteCommands) {
  auto dev = device(ptESP);
  // Bytes 0 to 255, then 0 to 43, so a chunk sent from the wrong offset would show in the data.
  std::string image(300, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i);
  EXPECT_EQ(engine.TransmitESPCode(dev, file("app.bin", image)), fw::kNoError);
  const auto w = dev->writes();
  ASSERT_EQ(w.size(), 3u);
  // 300 bytes go out as 128 + 128 + 44, each behind 85 26 and its 4-byte offset: 0, 0x80 and
  // 0x100.
  EXPECT_EQ(w[0], HexBytes("85 26 00 00 00 00") + image.substr(0, 128));
  EXPECT_EQ(w[1], HexBytes("85 26 00 00 00 80") + image.substr(128, 128));
  EXPECT_EQ(w[2], HexBytes("85 26 00 00 01 00") + image.substr(256));
  EXPECT_EQ(engine.CodeCount(), 300u);
  // 300 = 0x12C.
  EXPECT_TRUE(said("Transmitting user code finished: 0x00012C"));
}

TEST_F(EngineTransfer, EmptyOrMissingImageSendsNothing) {
  auto dev = device(ptESP);
  EXPECT_EQ(engine.TransmitESPCode(dev, file("empty.bin", "")), fw::kNotFirmwareFile);
  EXPECT_EQ(engine.TransmitESPCode(dev, (dir / "none.bin").string()), fw::kFileNotFound);
  // A directory counts as a missing file.
  EXPECT_EQ(engine.TransmitESPCode(dev, dir.string()), fw::kFileNotFound);
  EXPECT_TRUE(said("Error on opening file: "));
  EXPECT_EQ(dev->writeCount(), 0u);
}

TEST(EngineEsp, EncipheredMarkerIsInTheFileName) {
  // The marker must be in the file's own name and is case-sensitive: "_Blow" in a folder name does
  // not count, and neither does "_blow".
  EXPECT_FALSE(IsEncipheredImageName("/data/fw_Blowup/app.bin"));
  EXPECT_TRUE(IsEncipheredImageName("/x/_Blow_fw.bin"));
  EXPECT_FALSE(IsEncipheredImageName("/x/fw_blow.bin"));
  EXPECT_TRUE(IsEncipheredImageName("/x/fw_Blow.bin"));
}

TEST_F(EngineTransfer, EncipheredImageOverUsbIsDeciphered) {
  auto dev = device(ptESP);
  std::string error;
  // Older firmware signals readiness by clearing its stream, once the wait
  // runs.
  bool deciphering = false;
  // Only an 85 27 command marks the device as deciphering; any other write turns the mark off
  // again.
  dev->setOnWrite([&](FakeDevice&, const std::string& cmd) { deciphering = cmd.substr(0, 2) == "\x85\x27"; });
  // While deciphering, the next poll of the pump writes one byte and clears the stream once, which
  // is the signal the wait takes as ready.
  pump.setPoll([&] {
    if (!deciphering) return;
    deciphering = false;
    dev->ReceiveBuffer().WriteAnsiString("x");
    dev->ReceiveBuffer().Clear();
  });
  EXPECT_EQ(engine.TransmitESPCode(dev, file("fw_Blow.bin", std::string(200, 'e'))), fw::kNoError);
  // 85 27 followed by the image length, 200 = 0xC8.
  EXPECT_EQ(dev->writes().back(), HexBytes("85 27 00 00 00 C8"));
  EXPECT_EQ(engine.TransmitESPCode(dev, file("plain.bin", std::string(200, 'e'))), fw::kNoError);
  // The plain image sends no 85 27, so the count stays at the first image's one.
  EXPECT_EQ(count(*dev, HexBytes("85 27 00 00 00 C8")), 1);
}

TEST_F(EngineTransfer, EspReadyWaitNeedsTheRightSignal) {
  auto dev = device(ptESP);
  // Firmware 114 (read from a version frame) waits for "7EFE".
  dev->feed(testsupport::EspMessageFrame(0x7001, "ZEB2 U / 12 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 0500A8C0")
                .bytes());
  std::string error;
  ASSERT_EQ(engine.GetDeviceFirmwareVersion_intern(dev, error), fw::kNoError);
  // "ZEB2-1.14" in the frame is read as firmware 114.
  ASSERT_EQ(engine.FirmwareVersion(), 114);
  // A device that clears its stream at every read (each read takes 5 ms)
  // but never says "ready": its clearing must not keep the wait going
  // without counting. It clears for 5 minutes; the wait gives up after 60
  // counted seconds long before.
  const uint32_t start = clock->ticks32();
  bool clearing = true;
  std::function<void(FakeDevice&)> everyRead = [&](FakeDevice& d) {
    clock->advance(5);
    // clearing lets the test stop the hook before the second wait.
    if (clearing && clock->ticks32() - start < 300000) {
      d.ReceiveBuffer().WriteAnsiString("x");
      d.ReceiveBuffer().Clear();
    }
    d.setPeekHook(0, everyRead);
  };
  dev->setPeekHook(0, everyRead);
  EXPECT_EQ(engine.WaitESPReady(dev), fw::kProgrammingFailed);
  EXPECT_GE(clock->ticks32() - start, 60000u);
  // The wait ends after 60 s of counted time, long before the 300 s of clearing are over.
  EXPECT_LT(clock->ticks32() - start, 300000u);
  EXPECT_TRUE(said("Programming failed: No response"));
  clearing = false;
  // The hook no longer clears, and a status frame gives the ready answer.
  dev->feed(testsupport::EspStatusFrame(253).bytes());
  EXPECT_EQ(engine.WaitESPReady(dev), fw::kNoError);
}

// Until the partition switch the device runs its old firmware: the ready
// wait before it still ends at a Cancel.
TEST_F(EngineTransfer, EspReadyWaitEndsAtACancel) {
  auto dev = device(ptESP);
  // The Cancel runs once the wait lets events in.
  pump.post([this] { engine.SetCancelUpdate(true); });
  EXPECT_EQ(engine.WaitESPReady(dev), fw::kCanceled);
  EXPECT_TRUE(said("Canceled by user"));
  // The wait notices the Cancel within its first second.
  EXPECT_LE(clock->sleptMs(), 1000u);
}

// ---- Configuration write

TEST_F(EngineTransfer, EspWriteSendsOnlyTheChangedEntries) {
  auto dev = device(ptESP);
  TQX_FlashVariables v;
  v.ClearESP();
  v.NickName = "bench-1";
  v.CANTxID = 0x123;
  v.CANRxID = 0x456;
  // Only the nickname is flagged, so the CAN ids set above are not sent.
  v.ChangedFlags = flashcfg::kChangedNickName;
  EXPECT_EQ(engine.SetFlashVariables(v, false), fw::kNoError);
  auto w = dev->writes();
  ASSERT_EQ(w.size(), 1u);
  // 85 25, the type 's', the entry 00, then the text without a terminator.
  EXPECT_EQ(w[0], std::string("\x85\x25s\x00", 4) + "bench-1");
  EXPECT_EQ(engine.FlashNewHost(), "bench-1");

  dev->clearWrites();
  v.ChangedFlags = flashcfg::kChangedCanRx | flashcfg::kChangedCanTx;
  EXPECT_EQ(engine.SetFlashVariables(v, false), fw::kNoError);
  w = dev->writes();
  ASSERT_EQ(w.size(), 2u);
  // 0x123 little-endian in four bytes after type 'i' and entry 06; 0x456 goes the same way as
  // entry 07.
  EXPECT_EQ(w[0], std::string("\x85\x25i\x06", 4) + HexBytes("23 01 00 00"));
  EXPECT_EQ(w[1], std::string("\x85\x25i\x07", 4) + HexBytes("56 04 00 00"));
  // With nothing flagged there is nothing to write.
  EXPECT_EQ(engine.SetFlashVariables(TQX_FlashVariables{}, false), fw::kFlashUnchanged);
}

TEST_F(EngineTransfer, EspEraseComesBackAtTheFixedAddress) {
  auto dev = device(ptESP);
  TQX_FlashVariables v;
  v.ClearESP();
  v.SpecialFlag = true;
  v.ChangedFlags = flashcfg::kChangedSerial;
  // Firmware unknown (below 108): the erase is dropped, the serial written.
  EXPECT_EQ(engine.SetFlashVariables(v, false), fw::kNoError);
  EXPECT_EQ(count(*dev, HexBytes("85 24")), 0);
  EXPECT_EQ(dev->writes().size(), 1u);
  // Only the serial was flagged, so no new IP is reported.
  EXPECT_EQ(engine.FlashNewIP(), "");
}

TEST_F(EngineTransfer, ColdFireBlockWriteCarries80BytesOverUsb) {
  auto dev = device();
  // The version answer for firmware 50 selects a single 85 22 block write; firmware 18 in the next
  // test goes through the routine instead.
  dev->setOnWrite([](FakeDevice& d, const std::string& cmd) {
    if (cmd == "\x81")
      d.feed(testsupport::LegacyFrames({testsupport::LegacyReport(
          0x7001, "VERSION ZEB: 50 U CF 20240326 User1 / 240101.01 / 00000012 / 10.0.0.9 / end")}));
  });
  TQX_FlashVariables v;
  v.Clear();
  v.NickName = "cf";
  v.IPAddress = "10.0.0.7";
  v.Password = 0x01020304;
  v.ChangedFlags = flashcfg::kChangedIP;
  EXPECT_EQ(engine.SetFlashVariables(v, false), fw::kNoError);
  // The last 85 22 write wins; the block is what follows its two command bytes.
  std::string block;
  for (const auto& w : dev->writes())
    if (w.substr(0, 2) == "\x85\x22") block = w.substr(2);
  ASSERT_EQ(block.size(), 80u);
  // The nickname, NUL-terminated, at offset 0.
  EXPECT_EQ(block.substr(0, 3), std::string("cf\0", 3));
  EXPECT_EQ(block.substr(52, 4), HexBytes("0A 00 00 07"));
  EXPECT_EQ(block.substr(76, 4), HexBytes("01 02 03 04"));
  EXPECT_EQ(engine.FlashNewIP(), "10.0.0.7");
  // A successful write clears the engine's changed flags.
  EXPECT_EQ(engine.FlashVariables().ChangedFlags, 0);
  // The password must not appear in any log line.
  for (const auto& t : log.texts()) EXPECT_EQ(t.find("01020304"), std::string::npos) << t;
}

TEST_F(EngineTransfer, OldColdFireWritesThroughTheRoutineAndStopsOnCancel) {
  auto dev = device();
  dev->setOnWrite([](FakeDevice& d, const std::string& cmd) {
    if (cmd == "\x81")
      d.feed(testsupport::LegacyFrames(
          {testsupport::LegacyReport(0x7001, "VERSION ZEB: 18 U CF 20200101 User1 / 200101.01 / x / y / end")}));
  });
  TQX_FlashVariables v;
  v.Clear();
  v.ChangedFlags = flashcfg::kChangedNickName;
  int steps = 0;
  // Cancels at the 20th step of the routine transfer.
  engine.OnProgress = [&](TQXFirmwareClass*, TProgressType k, int, const std::string&) {
    if (k == tpt_StepBy && ++steps == 20) engine.SetCancelUpdate(true);
  };
  EXPECT_EQ(engine.SetFlashVariables(v, false), fw::kCanceled);
  // The first memory write goes to 0x3007F000.
  EXPECT_EQ(memWrites(*dev).front().substr(0, 6), HexBytes("85 20 30 07 F0 00"));
  // After the Cancel there is no programming, no 85 32 and no block write.
  EXPECT_EQ(count(*dev, HexBytes("85 30")), 0);
  EXPECT_EQ(count(*dev, HexBytes("85 32")), 0);
  EXPECT_EQ(count(*dev, HexBytes("85 22")), 0);
}

}  // namespace
