// The firmware update: its frame (DoUpdate) and the ColdFire transfer with
// the programming routine.
#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/text_file.h"
#include "tool/engine/engine_resources.h"
#include "tool/engine/firmware_engine.h"
#include "tool/engine/srecord.h"
#include "transports/network/network_device.h"
#include "transports/usb/usb_device.h"

namespace {

// Runs a firmware update on the device held in FBaseDevice. DoUpdate first checks that the needed
// device code resources are present and asks about connected users. It then opens the device,
// hands over to doUpdateSteps, resets a device left in the middle of an update, and closes it. For
// a ColdFire device the S-record data is written into a RAM image, with kRamImage OR-ed into each
// address. Then a system code routine is loaded, given its source and destination in three
// parameter words, and started. FminAdr, FmaxAdr and FCodeCount carry the written range and byte
// count between these steps, and FCancelLocked blocks Cancel once the device programs itself.
constexpr uint32_t kRamImage = 0x30000000;
// Parameter words the system code reads before it programs: the first and last source address and
// the destination, all written by InitializeSystemCode.
constexpr uint32_t kParamFirstSource = 0x2000F604;
constexpr uint32_t kParamLastSource = 0x2000F608;
constexpr uint32_t kParamDestination = 0x2000F60C;
// Word where the device leaves its programming result; CheckProgrammingStatus reads it back as
// four bytes.
constexpr uint32_t kStatusAddress = 0x2000F614;
// Start of the system code area in internal RAM. TransmitSystemCode writes only at or above it,
// and the timer patch is written here too.
constexpr uint32_t kRoutineAddress = 0x2000F700;
// Exclusive upper bound on a whole memory-write command, header included.
constexpr size_t kMaxCommand = 128;

// Maps a programming status word to its message. Any value not listed counts as success in
// CheckProgrammingStatus.
struct StatusText {
  uint32_t status;
  const char* text;
};
const StatusText kStatusTexts[] = {
    {2, "Erase Block0 failed as flash is protected"},
    {3, "Erase Block0 failed due to a bad erase sequence"},
    {18, "Erase All Blocks failed as flash is protected"},
    {19, "Erase All Blocks failed due to a bad erase sequence"},
    {34, "Write All Blocks failed as flash is protected"},
    {35, "Write All Blocks failed due to a bad erase sequence"},
    {48, "Verify failed"},
    {64, "Checksum write failed"},
};

// Formats a byte count in hex with six digits and in decimal; for example, 300 gives "0x00012C
// (300) Bytes".
std::string codeCountText(uint32_t count) {
  return "0x" + IntToHex(count, 6) + " (" + std::to_string(count) + ") Bytes";
}

}  // namespace

int TQXFirmwareClass::TransmitData(const std::shared_ptr<TQX_BaseDevice>& device, uint32_t address,
                                   const std::string& data, uint32_t addressMask) {
  // The command is a two-byte write prefix, then the four-byte address with the mask OR-ed in,
  // then the data. So at most 121 data bytes fit; a 64-byte block, for example, makes a 70-byte
  // command.
  const std::string command = std::string("\x85\x20", 2) + CardinalToByteString(address | addressMask) + data;
  if (command.size() >= kMaxCommand) {
    // The device takes memory writes below 128 bytes only.
    if (device) device->SetError(QX_Err_BadFormat, "Memory write too long (" + std::to_string(command.size()) + ")");
    // The rejection is stored in FDeviceResult too, so a caller that reads it afterwards sees this
    // result rather than an earlier one.
    FDeviceResult = fw::kInvalidParameter;
    return fw::kInvalidParameter;
  }
  const int r = WriteDevice(device, command);
  // Only accepted data bytes count and the header bytes don't, so FCodeCount is the payload total
  // that the finish message reports.
  if (r == fw::kNoError) FCodeCount += static_cast<uint32_t>(data.size());
  return r;
}

// While the device programs itself a request to cancel is dropped. Clearing the flag is always
// allowed, which lets DoUpdate reset it.
void TQXFirmwareClass::SetCancelUpdate(bool v) {
  if (v && FCancelLocked) {
    Log(FLogId, "TQXFirmwareClass.CancelUpdate ignored: the device programs itself");
    return;
  }
  FCancelUpdate = v;
}

// Last point at which a Cancel stops the update: if one is pending it returns false. Otherwise it
// locks Cancel and tells the UI, since from here on the device runs the programming routine
// itself.
bool TQXFirmwareClass::deviceTakesOver() {
  if (FCancelUpdate) {
    DoMessage("Canceled by user", mtInfo);
    return false;
  }
  FCancelLocked = true;
  Log(FLogId, "TQXFirmwareClass.DoUpdate the device programs itself: Cancel ignored until the end");
  if (OnCancelAllowed) OnCancelAllowed(false);
  return true;
}

// Undoes deviceTakesOver. It does nothing when Cancel was never locked, so the UI is not told
// twice.
void TQXFirmwareClass::releaseCancel() {
  if (!FCancelLocked) return;
  FCancelLocked = false;
  if (OnCancelAllowed) OnCancelAllowed(true);
}

// Called once per line, so a Cancel takes effect between two records. A line that does not parse
// stops the transfer as a format error.
int TQXFirmwareClass::nextRecord(const std::string& line, TSRecord& rec) {
  if (FCancelUpdate) {
    DoMessage("Canceled by user", mtInfo);
    return fw::kCanceled;
  }
  ParseSRecord(line, rec);
  if (!rec.Error.empty()) {
    DoMessage(rec.Error, mtErr);
    return fw::kFormatError;
  }
  return fw::kNoError;
}

int TQXFirmwareClass::ClearCheckSumRange() {
  // 64 bytes of 0xFF are written at each 128-byte step in the RAM image, from 0x4000 (k=0) to
  // 0x5F80 (k=63). doUpdateSteps calls this for a firmware update but not for a bootloader update.
  const std::string block(64, '\xFF');
  DoProgress(tpt_SetPosition, 0, "");
  DoProgress(tpt_SetMax, 64, "");
  Log(FLogId, kLogSeparator);
  DoMessage("Clearing RAM...", mtInfo);
  for (uint32_t k = 0; k < 64; ++k) {
    const int r = TransmitData(FBaseDevice, 0x4000 + 128 * k, block, kRamImage);
    if (r != fw::kNoError) {
      DoMessage("Transmit canceled: " + FWResultToText(r), mtErr);
      return r;
    }
    DoProgress(tpt_StepBy, 1, "");
  }
  DoProgress(tpt_SetPosition, 0, "");
  DoMessage("Clearing RAM finished", mtInfo);
  return fw::kNoError;
}

int TQXFirmwareClass::TransmitCode(const std::shared_ptr<TQX_BaseDevice>& device, const std::string& filename,
                                   bool updateBootloader) {
  // Reset so that the first written record sets both ends. If nothing is written they stay
  // inverted and FCodeCount stays 0, which doUpdateSteps treats as a wrong file.
  FminAdr = 0xFFFFFFFFu;
  FmaxAdr = 0;
  std::vector<std::string> lines;
  try {
    // Any exception from loading the file becomes kFileNotFound; nothing has been sent yet.
    lines = LoadTextFileLines(filename).Lines;
  } catch (const std::exception& e) {
    DoMessage("Error on opening file: " + filename + " " + e.what(), mtErr);
    return fw::kFileNotFound;
  }
  // Nothing of a damaged file may reach the device: every data record's
  // checksum is checked before the first byte is sent.
  for (size_t n = 0; n < lines.size(); ++n) {
    TSRecord rec;
    ParseSRecord(lines[n], rec);
    // Only lines that parse and are data records (types 1 to 3) are checked here. Other record
    // types and parse errors are left to the second pass.
    if (rec.Error.empty() && rec.Typ >= 1 && rec.Typ <= 3 && !SRecordChecksumOk(rec)) {
      DoMessage("Checksum error in line " + std::to_string(n + 1) + ": " + lines[n], mtErr);
      DoMessage("Transmit canceled: " + FWResultToText(fw::kFormatError), mtErr);
      return fw::kFormatError;
    }
  }
  // Allowed address range for each file kind: bootloader 0x0000..0x3FFF, firmware 0x4000..0x7FFFF.
  const uint32_t low = updateBootloader ? 0 : 0x4000;
  const uint32_t high = updateBootloader ? 0x3FFF : 0x7FFFF;
  const int wrongFile = updateBootloader ? fw::kNotBootloaderFile : fw::kNotFirmwareFile;
  DoProgress(tpt_SetPosition, 0, "");
  DoProgress(tpt_SetMax, static_cast<int>(lines.size()), "");
  // Set to zero after the pre-pass, so only this transfer's bytes are reported.
  FCodeCount = 0;
  DoMessage(updateBootloader ? "Transmitting bootloader code..." : "Transmitting user code...", mtInfo);
  for (const auto& line : lines) {
    TSRecord rec;
    if (const int r = nextRecord(line, rec); r != fw::kNoError) return r;
    if (rec.Typ >= 1 && rec.Typ <= 3) {
      // The whole record must lie in the area of the file's kind.
      const uint64_t last = static_cast<uint64_t>(rec.Address) + (rec.Data.empty() ? 0 : rec.Data.size() - 1);
      // Records at 0x1000000 and above are skipped, not rejected, so a file may carry data for
      // other memory.
      if (rec.Address >= 0x1000000) {
        if (FReportExcludedAddresses) DoMessage("No Flash address: 0x" + IntToHex(rec.Address, 8), mtInfo);
      } else if (rec.Address < low || rec.Address > high || last > high) {
        // Reports the start address when the start is out of range; otherwise it reports the end
        // that crosses the limit (0x8000F in the example above).
        const uint32_t bad = rec.Address < low || rec.Address > high ? rec.Address : static_cast<uint32_t>(last);
        DoMessage(std::string(updateBootloader ? "No Bootloader address: 0x" : "No Firmware address: 0x") +
                      IntToHex(bad, 8),
                  mtInfo);
        DoMessage("Transmit canceled: " + FWResultToText(wrongFile), mtErr);
        return wrongFile;
      } else if (!rec.Data.empty()) {
        // A record without data bytes writes nothing and widens nothing.
        const int r = TransmitData(device, rec.Address, rec.Data, kRamImage);
        if (r != fw::kNoError) {
          DoMessage("Transmit canceled: " + device->ErrorMessage(), mtErr);
          return r;
        }
        // This range becomes the source and destination that InitializeSystemCode passes to the
        // device.
        FminAdr = std::min(FminAdr, rec.Address);
        FmaxAdr = std::max(FmaxAdr, static_cast<uint32_t>(last));
      }
    }
    DoProgress(tpt_StepBy, 1, "");
  }
  DoProgress(tpt_SetPosition, 0, "");
  DoMessage(std::string(updateBootloader ? "Transmitting bootloader code finished: "
                                         : "Transmitting user code finished: ") +
                codeCountText(FCodeCount),
            mtInfo);
  return fw::kNoError;
}

int TQXFirmwareClass::TransmitSystemCode() {
  // The routine comes from the build's resources; MissingDeviceCode checks for it before an update
  // starts.
  const auto code = LoadResourceData("SystemCode");
  if (!code) {
    DoMessage(kSystemCodeMissingText, mtErr);
    return fw::kSystemCodeMissing;
  }
  const std::vector<std::string> lines = SplitTextLines(*code);
  DoProgress(tpt_SetPosition, 0, "");
  DoProgress(tpt_SetMax, static_cast<int>(lines.size()), "");
  FCodeCount = 0;
  Log(FLogId, kLogSeparator);
  DoMessage("Transmitting system code...", mtInfo);
  for (const auto& line : lines) {
    TSRecord rec;
    if (const int r = nextRecord(line, rec); r != fw::kNoError) return r;
    if (rec.Typ >= 1 && rec.Typ <= 3) {
      // Only internal RAM 0x20000000..0x2000FFFF is considered. Within it, only records from
      // kRoutineAddress up are written, with no mask, so the parameter and status words below are
      // left untouched.
      if (rec.Address < 0x20000000 || rec.Address > 0x2000FFFF) {
        if (FReportExcludedAddresses) DoMessage("No internal RAM address: 0x" + IntToHex(rec.Address, 8), mtInfo);
      } else if (rec.Address >= kRoutineAddress) {
        if (TransmitData(FBaseDevice, rec.Address, rec.Data, 0) != fw::kNoError) {
          // Any write failure is reported as kWriteError, whatever TransmitData returned.
          DoMessage("Transmit canceled: " + FWResultToText(fw::kWriteError), mtErr);
          return fw::kWriteError;
        }
      } else if (FReportExcludedAddresses) {
        DoMessage("Ignore internal RAM address: 0x" + IntToHex(rec.Address, 8), mtInfo);
      }
    }
    DoProgress(tpt_StepBy, 1, "");
  }
  DoProgress(tpt_SetPosition, 0, "");
  DoMessage("Transmitting system code finished: " + codeCountText(FCodeCount), mtInfo);
  return fw::kNoError;
}

int TQXFirmwareClass::InitializeSystemCode(const std::shared_ptr<TQX_BaseDevice>& device,
                                           const std::string& firstSource, const std::string& lastSource,
                                           const std::string& destination) {
  Log(FLogId, kLogSeparator);
  DoMessage("Initializing system code...", mtInfo);
  int r = fw::kNoError;
  // Each parameter is written with the same prefix as in TransmitData, but without its size check
  // or FCodeCount. The loop stops at the first write that fails.
  const std::pair<uint32_t, const std::string*> params[] = {
      {kParamFirstSource, &firstSource}, {kParamLastSource, &lastSource}, {kParamDestination, &destination}};
  for (const auto& [address, value] : params) {
    r = WriteDevice(device, std::string("\x85\x20", 2) + CardinalToByteString(address) + *value);
    if (r != fw::kNoError) break;
  }
  if (r == fw::kNoError)
    DoMessage("Initializing finished", mtInfo);
  else
    DoMessage("Initializing system code: " + FWResultToText(r), mtErr);
  Log(FLogId, kLogSeparator);
  // Lets queued UI messages show before the caller moves on.
  ProcessMessages();
  return r;
}

int TQXFirmwareClass::CheckProgrammingStatus(const std::shared_ptr<TQX_BaseDevice>& device) {
  Log(FLogId, kLogSeparator);
  DoMessage("Check programming status...", mtInfo);
  std::string data;
  // Reads the four bytes of the status word; receiving fewer means the read failed.
  ReadDevice(device, kStatusAddress, data, 4);
  if (data.size() == 4) {
    uint32_t status = 0;
    // Big-endian: bytes 00 00 00 30 give 0x30 = 48, "Verify failed". A value not in kStatusTexts,
    // such as 0, keeps the success text.
    for (char c : data) status = (status << 8) | static_cast<uint8_t>(c);
    Log(FLogId, "ProgrammingStatus=" + IntToHex(status, 8));
    int result = fw::kNoError;
    std::string text = "Programming successful";
    for (const auto& s : kStatusTexts)
      if (s.status == status) {
        text = s.text;
        result = fw::kProgrammingFailed;
      }
    DoMessage(text, result == fw::kNoError ? mtInfo : mtErr);
    ProcessMessages();
    return result;
  }
  // The message depends on FDeviceResult; for a read error it also shows, in hex, whatever was
  // received.
  if (FDeviceResult != fw::kReadError)
    DoMessage("Error reading programming status: " + FWResultToText(FDeviceResult), mtErr);
  else if (!data.empty())
    DoMessage("Error reading programming status: Read error read=" + AnsiToHex(data), mtErr);
  else
    DoMessage("Error reading programming status: nothing received", mtErr);
  return FDeviceResult;
}

bool TQXFirmwareClass::needsTimerPatch(bool esp) const {
  // Only ColdFire firmware 60, 61 and 62 gets the timer patch; an ESP device never does.
  return !esp && FFirmwareVersion >= 60 && FFirmwareVersion <= 62;
}

// Checks, before the device is touched, that the resources this update will need are in the build.
// No device or an ESP device needs none.
int TQXFirmwareClass::MissingDeviceCode() const {
  if (!FBaseDevice) return fw::kNoError;
  const bool esp = FBaseDevice->PeerType() == ptESP;
  if (esp) return fw::kNoError;
  if (!LoadResourceData("SystemCode")) return fw::kSystemCodeMissing;
  if (needsTimerPatch(esp)) {
    const auto patch = LoadResourceData("TIMERPATCH");
    // The timer patch must be exactly 24 bytes.
    if (!patch || patch->size() != 24) return fw::kTimerPatchMissing;
  }
  return fw::kNoError;
}

int TQXFirmwareClass::DoUpdate(const std::string& filename, bool updateBootloader, uint32_t resetSerialNumber) {
  if (!FBaseDevice) return fw::kInvalidParameter;
  Log(FLogId, "TQXFirmwareClass.DoUpdate filename=" + filename + " updateBootloader=" +
                  (updateBootloader ? "True" : "False") + " resetSerialNumber=" + IntToHex(resetSerialNumber, 8));
  DoMessage(kEngineMessageSeparator, mtInfo);
  FZustandNachReset = false;
  if (const int missing = MissingDeviceCode(); missing != fw::kNoError) {
    // Refused before the device hears of it: nothing to reset, nothing to wait for.
    DoMessage(FWResultToText(missing), mtErr);
    return missing;
  }
  // An empty string means users were not yet asked. Once CheckConnectedUser reads the slots it
  // fills the string, so a later update does not ask again.
  if (FConnectedUserString.empty()) {
    const int r = CheckConnectedUser();
    if (r == fw::kTooManyUser)
      DoMessage("Firmware update denied: other users connected: \r\n" + FConnectedUserString, mtErr);
    if (r != fw::kNoError) return r;
  }
  auto device = FBaseDevice;
  const bool network = dynamic_cast<TQX_NetworkDevice*>(device.get()) != nullptr;
  const bool esp = device->PeerType() == ptESP;
  bool needReset = true;
  // 0xFFFFFFFF means no serial. For a USB device the serial read here is also used to find the
  // device again after a reset.
  uint32_t serial = 0xFFFFFFFFu;
  if (auto* net = dynamic_cast<TQX_NetworkDevice*>(device.get())) net->SetCryptPassword(FCryptPassword);
  if (device->IsUSBDevice()) {
    serial = device->GetSerialNumberValue();
    // A caller passing 0xFFFFFFFF gets the device's own serial as the one to wait for after the
    // reset.
    if (resetSerialNumber == 0xFFFFFFFFu) {
      resetSerialNumber = serial;
      Log(FLogId, "TQXFirmwareClass.DoUpdate resetSerialNumber=" + IntToHex(serial, 8));
    }
  }
  DoMessage("Update Firmware...", mtInfo);
  // Clears any Cancel left from an earlier run before the device is opened.
  FCancelUpdate = false;
  // Whatever way the update ends, a Cancel counts again afterwards.
  struct CancelRelease {
    TQXFirmwareClass& e;
    ~CancelRelease() { e.releaseCancel(); }
  } cancelRelease{*this};
  int result = OpenDevice(device, true, true);
  bool inBootLoader = false;
  if (result != fw::kNoError) {
    // The open failed, so the device never heard of the update and needs no reset.
    needReset = false;
  } else {
    inBootLoader = IsDeviceBootloader(device.get());
    // Drops stale input before the first command is sent.
    ReadUntilEmpty();
    result = doUpdateSteps(device, filename, updateBootloader, resetSerialNumber, serial, inBootLoader, esp, network,
                           needReset);
  }
  // A device left in the middle of an update is reset once more.
  Log(FLogId, kLogSeparator);
  // needReset is still true when doUpdateSteps returned early after the device had been opened.
  if (needReset && FBaseDevice) {
    // A cancel ended the transfer; the reset that recovers the device must
    // still wait for it to come back (a new cancel ends that wait).
    FCancelUpdate = false;
    auto current = FBaseDevice;
    DoReset(current, resetSerialNumber, false);
  }
  // A failed network update is closed by force, unless it timed out.
  if (result != fw::kNoError && network && FBaseDevice) {
    if (result != fw::kTimeout) Log(FLogId, "TQXFirmwareClass.DoUpdate RemoteDevice: erzwinge Ende");
    CloseDevice(FBaseDevice, result != fw::kTimeout);
  }
  // A USB port that is still open is closed normally; a network device that succeeded is not
  // closed here.
  if (FBaseDevice && FBaseDevice->PortIsOpened() && !network) CloseDevice(FBaseDevice, false);
  DoMessage("Disconnected from " + FanzeigeName, mtInfo);
  // Version data is cleared so that it must be read again after the update.
  ClearVersion();
  return result;
}

// Runs the update on the opened device and returns the first error. It sets needReset to false
// only where DoUpdate needs no further reset.
int TQXFirmwareClass::doUpdateSteps(std::shared_ptr<TQX_BaseDevice> device, const std::string& filename,
                                    bool updateBootloader, uint32_t resetSerialNumber, uint32_t serial,
                                    bool inBootLoader, bool esp, bool network, bool& needReset) {
  int result = fw::kNoError;
  if (needsTimerPatch(esp)) {
    DoMessage("Firmware " + std::to_string(FFirmwareVersion) + ": Disable Timer Interrupt", mtInfo);
    // Its presence was checked before the device was opened.
    const auto patch = LoadResourceData("TIMERPATCH");
    if (!patch) return fw::kTimerPatchMissing;
    // The timer patch is written to kRoutineAddress and run before any other code is sent, and
    // gets 100 ms to take effect.
    if (TransmitData(device, kRoutineAddress, *patch, 0) != fw::kNoError) {
      DoMessage("Transmit canceled: " + FWResultToText(fw::kWriteError), mtErr);
      return fw::kWriteError;
    }
    result = WriteDevice(device, kCmdRun);
    if (result != fw::kNoError) {
      DoMessage("Programming canceled: " + FWResultToText(result), mtErr);
      return result;
    }
    sleepMs(100);
  }
  if (esp) {
    result = TransmitESPImage(device, filename);
    if (result != fw::kNoError) return result;
  } else {
    // The checksum range is cleared for a firmware update only.
    if (!updateBootloader && (result = ClearCheckSumRange()) != fw::kNoError) return result;
    if ((result = TransmitCode(device, filename, updateBootloader)) != fw::kNoError) return result;
    if (FCodeCount == 0) {
      // Nothing in range: starting the routine would program nonsense.
      const int wrongFile = updateBootloader ? fw::kNotBootloaderFile : fw::kNotFirmwareFile;
      DoMessage("Transmit canceled: " + FWResultToText(wrongFile), mtErr);
      return wrongFile;
    }
    // Range taken before the system code is sent. For example, firmware from 0x4000 to 0x7FFFF
    // gives sources 0x30004000..0x3007FFFF and destination 0x4000.
    const uint32_t first = FminAdr, last = FmaxAdr;
    if ((result = TransmitSystemCode()) != fw::kNoError) return result;
    result = InitializeSystemCode(device, CardinalToByteString(first | kRamImage),
                                  CardinalToByteString(last | kRamImage), CardinalToByteString(first));
    if (result != fw::kNoError) return result;
    // Last chance to cancel. After this the device programs itself and Cancel stays locked until
    // DoUpdate ends.
    if (!deviceTakesOver()) return fw::kCanceled;
    Log(FLogId, kLogSeparator);
    DoMessage("Start programming...", mtInfo);
    result = WriteDevice(device, kCmdProgram);
    if (result != fw::kNoError) {
      DoMessage("Programming canceled: " + FWResultToText(result), mtErr);
      return result;
    }
  }
  // A device that was running the application is awaited under resetSerialNumber. kNoReset leads
  // to one explicit reset attempt.
  if (!inBootLoader) {
    result = WaitDeviceReady(resetSerialNumber, false);
    if (result == fw::kNoReset && !esp) {
      DoMessage("No reset, send command", mtInfo);
      // Only a USB device is looked up again; a network device stays.
      if (!network) SetBaseDevice(GetNewUsbItem(serial));
      if (FBaseDevice) {
        auto current = FBaseDevice;
        result = DoReset(current, resetSerialNumber, false);
        // A successful reset here means DoUpdate need not reset again.
        if (result == fw::kNoError) needReset = false;
      }
    }
    if (result != fw::kNoError) {
      DoMessage("Programming failed: " + FWResultToText(result), mtErr);
      return result;
    }
  }
  DoMessage("Programming finished", mtInfo);
  needReset = false;
  // A bootloader written from within the bootloader only takes effect after the power is cycled.
  if (inBootLoader && updateBootloader) {
    Log(FLogId, "TQXFirmwareClass.DoUpdate Bootloader in Bootloader -> manual repower neded");
    return fw::kRePowerNeeded;
  }
  if (inBootLoader) {
    // Gives the routine time to finish before its status word is read. kReadError is tolerated,
    // and the device is then reset into the application.
    sleepMs(2000);
    result = CheckProgrammingStatus(device);
    if (result != fw::kNoError && result != fw::kReadError) {
      DoMessage("Disconnecting from Q+X device...", mtInfo);
      return result;
    }
    DoMessage("Switch to Q+X application...", mtInfo);
    auto current = FBaseDevice;
    result = DoReset(current, resetSerialNumber, false);
    if (result == fw::kNoError) DoMessage("Q+X application ready", mtOk);
    if (result == fw::kNoReset) DoMessage("Device reset failed. Please re-power Q+X device and then click ok.", mtErr);
    return result;
  }
  // After a restart from the application: being in the bootloader is the goal of a bootloader
  // update, but means a firmware update did not take effect.
  if (IsDeviceBootloader(FBaseDevice.get())) {
    if (updateBootloader) {
      DoMessage("Bootloader downloaded: Q+X device is now in BOOT LOADER mode", mtOk);
      if (OnBeep) OnBeep();
      return fw::kNoError;
    }
    DoMessage("Firmware download failed: Q+X device is in BOOT LOADER mode", mtErr);
    return fw::kDownloadFailed;
  }
  return fw::kNoError;
}
