/*
 * Implements the simulated device. A host command is decoded by the interpreter and applied to the
 * device settings under FLock. The pacing thread's TimeStampTick and DataTick build simulator
 * blocks under that same lock, then write them to the receive ring after releasing it. OpenPort
 * creates the pacing thread and ClosePort destroys it; DeviceWrite fails whenever no thread
 * exists. FRAM writes land in one image shared by all instances, and they come back as calibration
 * and FHR reports.
 */
#include "library/devices/simulated/simul_device.h"

#include <atomic>
#include <exception>
#include <vector>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"
#include "core/frames/simul_block.h"
#include "core/wire_constants.h"
#include "library/devices/simulated/simul_thread.h"
#include "platform/clock.h"

namespace {

// Codes of the text blocks this simulator produces; each is passed to BuildSimulTextBlock.
constexpr uint16_t kCodeFDI = 0x7100;
constexpr uint16_t kCodeVersion = 0x7001;
constexpr uint16_t kCodeReSync = 0x7F51;
constexpr uint16_t kCodeHeaderChange = 0x7020;
constexpr uint16_t kCodeTimeStamp = 0x7015;
constexpr uint16_t kCodeCalibration = 0x7901;
constexpr uint16_t kCodeFHRBlock = 0x7902;
constexpr uint8_t kModeRawData = 6;
constexpr size_t kFRAMBlock = TQX_CommandInterpreter::kFRAMBlockSize;

const char* const kVersionText = "VERSION Simulator: 3.0 221214";
const char* const kReSyncText = "Measurement re-synchronized";
const char* const kClosedText = "SimulDevice closed";

// The pre-increment in the constructor gives the first simulator kSimulSerialNumberBase + 1, and
// each later one the next number.
std::atomic<uint32_t> SimulSerialNumberCounter{kSimulSerialNumberBase};

// The FRAM image every simulator of the process shares.
struct TSimulFRAM {
  std::mutex lock;
  std::array<char, TQX_SimulDevice::kFRAMSize> bytes{};

  // No bounds are checked here; every caller's range ends at or below kFRAMSize.
  std::string read(size_t from, size_t count) {
    std::lock_guard<std::mutex> l(lock);
    return std::string(bytes.data() + from, count);
  }
};

TSimulFRAM& SimulFRAM() {
  // A function-local static is built on first use, and its initialisation is thread-safe.
  static TSimulFRAM fram;
  return fram;
}

}  // namespace

TQX_SimulDevice::TQX_SimulDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent)
    : TQX_BaseDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent), FCommands(aLogId) {
  FDevType = QX_Simul;
  SetDemoData(true);
  // Seeding from the steady clock makes the noise differ between runs; SetNoiseSeed replaces this
  // seed.
  FRandom.seed(platform::clock().steadyNow().time_since_epoch().count());
  SetSerialNumberValue(++SimulSerialNumberCounter);
  // FLock is not taken because no pacing thread exists yet.
  PrepareReports();
}

TQX_SimulDevice::~TQX_SimulDevice() { ClosePort(); }

void TQX_SimulDevice::PrepareReports() {
  FVersionReport = BuildSimulTextBlock(kCodeVersion, kVersionText);
  FReSyncReport = BuildSimulTextBlock(kCodeReSync, kReSyncText);
  // The initial data report holds zeros for the default channel count.
  FReport = BuildSimulValueBlock(HeaderWordLocked(), std::vector<double>(static_cast<size_t>(FChannelCount), 0.0));
}

void TQX_SimulDevice::ClearPhases() {
  FPhaseValues.fill(0.0);
  FPhaseCount.fill(0);
}

uint16_t TQX_SimulDevice::HeaderWordLocked() const {
  // The high byte is mode * 16 + rate and the low byte is scrambler * 16. The defaults (mode 0,
  // rate 9, scrambler 0) give 0x0900.
  return static_cast<uint16_t>((FMode * 16 + FRate) << 8 | (FScrambler * 16));
}

double TQX_SimulDevice::NoiseLocked(double stdDev) {
  // Without noise nothing is drawn: values stay exact.
  return stdDev == 0.0 ? 0.0 : stdDev * FGauss(FRandom);
}

void TQX_SimulDevice::SetNoiseSeed(uint64_t seed) {
  std::lock_guard<std::mutex> lock(FLock);
  FRandom.seed(seed);
  // Resetting the distribution drops any cached normal value, so the same seed yields the same
  // noise sequence.
  FGauss.reset();
}

std::string TQX_SimulDevice::FRAMImage() { return SimulFRAM().read(0, kFRAMSize); }

void TQX_SimulDevice::ConfigChannel(int k, double base, double stdDev) {
  // An out-of-range channel is ignored without a log entry.
  if (k < 1 || k > kMaxChannels) return;
  Log(FLogId, "TQX_SimulDevice.ConfigChannel " + std::to_string(k) + ", base=" + FloatToShortest(base) +
                  ", stdDe=" + FloatToShortest(stdDev));
  const auto i = static_cast<size_t>(k);
  std::lock_guard<std::mutex> lock(FLock);
  // A new base restarts the phase sum. The same base with a new noise level rebuilds the sum
  // without noise: base 1e7, interval 1000 and three ticks give 1e7 / 1000 * 1000 * 3 = 3e7.
  if (base != FConfig[i].base) {
    FPhaseValues[i] = 0;
    FPhaseCount[i] = 0;
  } else if (stdDev != FConfig[i].stdDev) {
    FPhaseValues[i] = base / 1000 * FInterval * static_cast<double>(FPhaseCount[i]);
  }
  FConfig[i] = {base, stdDev};
}

uint32_t TQX_SimulDevice::ThreadWaitMs() {
  std::lock_guard<std::mutex> lock(FLock);
  // FThread is null while the port is closed, so the result is 0.
  return FThread ? FThread->WaitMs() : 0;
}

// ---- Port

bool TQX_SimulDevice::OpenPort(std::string& ErrorMsg) {
  std::lock_guard<std::mutex> portLock(FPortLock);
  // Opening an already open port succeeds and leaves the running thread untouched.
  if (FPortIsOpened.load()) return true;
  std::lock_guard<std::mutex> lock(FLock);
  ClearPhases();
  ForgetRepeat();
  Log(FLogId, "TQX_SimulDevice.OpenPort");
  try {
    FThread = std::make_unique<TQX_SimulThread>(*this);
  } catch (const std::exception& e) {
    SetError(QX_DLL_internalError, std::string("SimulDevice: thread not started: ") + e.what());
    ErrorMsg = ErrorMessage();
    LogError(FLogId, "TQX_SimulDevice.OpenPort " + ErrorMsg);
    return false;
  }
  // A new thread starts at kFirstWaitMs. When that differs from FInterval, the first data tick
  // also sends a header-change block.
  FDo7020 = FThread->WaitMs() != static_cast<uint32_t>(FInterval);
  FThread->SetWaitMs(static_cast<uint32_t>(FInterval));
  FPortIsOpened = true;
  return true;
}

bool TQX_SimulDevice::ClosePort() {
  std::lock_guard<std::mutex> portLock(FPortLock);
  if (FPortIsOpened.load()) Log(FLogId, "TQX_SimulDevice.ClosePort");
  std::unique_ptr<TQX_SimulThread> thread;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Moving the thread out under FLock makes DeviceWrite see no thread from this point on.
    thread = std::move(FThread);
  }
  // Joined outside FLock: a tick in progress takes it.
  thread.reset();
  FPortIsOpened = false;
  return true;
}

bool TQX_SimulDevice::CheckDeviceClosed() {
  // An open port returns false and leaves the error untouched.
  if (FPortIsOpened.load()) return false;
  SetError(QX_DeviceNotConnected, kClosedText);
  // A consumer reading a closed device asks on every read: said once.
  QuietRepeat([this] { Log(FLogId, std::string("TQX_SimulDevice.CheckDeviceClosed ") + kClosedText); });
  return true;
}

// ---- Commands

bool TQX_SimulDevice::DeviceWrite(const std::string& Data) {
  std::lock_guard<std::mutex> lock(FLock);
  return DeviceWriteLocked(Data);
}

bool TQX_SimulDevice::DeviceWriteLocked(const std::string& Data) {
  if (!FThread) {
    SetError(QX_DeviceNotConnected, kClosedText);
    LogError(FLogId, "TQX_SimulDevice.DeviceWrite: no thread");
    return false;
  }
  const std::string hex = RedactedCommandHex(Data);
  Log(FLogId, "TQX_SimulDevice.DeviceWrite " + hex);
  // On refusal, the interpreter's code and message become the device error.
  if (!FCommands.CheckCommand(Data)) {
    SetError(FCommands.ErrorCode(), FCommands.ErrorMessage());
    LogError(FLogId, "TQX_SimulDevice.DeviceWrite " + FCommands.ErrorMessage());
    return false;
  }
  // An accepted command raises at most one ...Cmd flag, so at most one branch runs. Version,
  // re-sync, calibration and FHR requests are left raised for DataTick to read.
  if (FCommands.WriteFRAMCmd()) {
    const size_t at = FCommands.FRAMAdr();
    const std::string& content = FCommands.FRAMContent();
    {
      TSimulFRAM& fram = SimulFRAM();
      std::lock_guard<std::mutex> l(fram.lock);
      // The copy stops at the end of the image; offsets reach at most 512, so a 128-byte block
      // always fits.
      for (size_t i = 0; i < content.size() && at + i < kFRAMSize; ++i) fram.bytes[at + i] = content[i];
    }
    // A write at offset 0 schedules a calibration report. Writes at 128, 256, 384 or 512 set bits
    // 0 to 3 for FHR blocks 1 to 4. A write at any other offset changes the image without
    // scheduling a report.
    if (at == 0)
      F7901ReportNeeded = true;
    else if (at % kFRAMBlock == 0 && at / kFRAMBlock <= 4)
      F7902ReportNeeded |= static_cast<uint16_t>(1u << (at / kFRAMBlock - 1));
  } else if (FCommands.ResetPhaseDiffCmd()) {
    // The interpreter accepts this command, but the simulator refuses it and changes nothing.
    SetError(QX_CmdIgnored, "Unsupported command " + hex);
    LogError(FLogId, "TQX_SimulDevice.DeviceWrite Unsupported command " + hex);
    return false;
  } else if (FCommands.IntervalCmd()) {
    FDo7020 = true;
    FRate = FCommands.Rate();
    FInterval = FCommands.Interval();
    // A new interval also reports the header change and moves the pacing thread onto the new grid.
    FThread->SetWaitMs(static_cast<uint32_t>(FInterval));
  } else if (FCommands.ChannelCountCmd()) {
    FChannelCount = FCommands.ChannelCount();
    // The idle data report is rebuilt for the new channel count; this runs already under FLock.
    PrepareReports();
  } else if (FCommands.ModeCmd()) {
    // Raw-data mode passes the interpreter but is refused here, leaving FMode unchanged.
    if (FCommands.Mode() == kModeRawData) {
      SetError(QX_CmdIgnored, "Unsupported command mode raw data");
      LogError(FLogId, "TQX_SimulDevice.DeviceWrite Unsupported command mode raw data");
      return false;
    }
    FDo7020 = true;
    FMode = FCommands.Mode();
  } else if (FCommands.ScramblerCmd()) {
    FScrambler = FCommands.Scrambler();
  }
  return true;
}

// ---- Ticks (on the pacing thread)

void TQX_SimulDevice::WriteBlock(const std::string& block) {
  if (LowLevelLog()) Log(FLogId + 1, AnsiToHex(block));
  // A false result is treated as a full ring. The error is set only when none is pending, so one
  // overflow error stands until it is cleared.
  if (ReceiveBuffer().WriteAnsiString(block)) return;
  // Nobody reads the ring: the report is lost, and the reader is told so once.
  if (ErrorCode() == QX_No_Err) {
    SetError(QX_Err_ReceiveBufferOverflow, "SimulDevice: receive buffer full, reports dropped");
    LogError(FLogId, "TQX_SimulDevice.WriteBlock receive buffer full, reports dropped");
  }
}

void TQX_SimulDevice::TimeStampTick() {
  std::string block;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The counter is incremented first, so the first time stamp carries 1, as four bytes most
    // significant first.
    ++FTimeStamp;
    F7015Report = BuildSimulTextBlock(kCodeTimeStamp, CardinalToBytesBE(FTimeStamp));
    block = F7015Report;
  }
  WriteBlock(block);
}

void TQX_SimulDevice::DataTick() {
  std::vector<std::string> blocks;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // 1. FDI
    ++FFDICount;
    // Bit 0 toggles every tick, bit 2 every second tick and bit 5 every fifth tick. From
    // 0xFFFFFFFF, tick 1 gives 0xFFFFFFFE and tick 2 gives 0xFFFFFFFB.
    FFDIValue ^= 0x01;
    if (FFDICount % 2 == 0) FFDIValue ^= 0x04;
    if (FFDICount % 5 == 0) FFDIValue ^= 0x20;
    // The payload is a space followed by eight hex digits.
    FFDIReport = BuildSimulTextBlock(kCodeFDI, std::string(" ").append(IntToHex(FFDIValue, 8)));
    blocks.push_back(FFDIReport);
    // 2. A pending tools answer.
    if (!FToolsReport.empty()) {
      // A tools answer goes straight into the tools ring and is dropped with a log entry when the
      // ring is full.
      if (!ToolsBuffer().WriteAnsiString(FToolsReport)) LogError(FLogId, "TQX_SimulDevice.DataTick tools buffer full");
      FToolsReport.clear();
    }
    // 3. Requests waiting in the interpreter.
    if (FCommands.VersionCmd()) blocks.push_back(FVersionReport);
    if (FCommands.ReSyncCmd()) blocks.push_back(FReSyncReport);
    // 4. Calibration: FRAM 0-127.
    const bool calib = FCommands.GetCalibCmd();
    // A request and a scheduled FRAM write merge into one calibration block.
    if (calib || F7901ReportNeeded) {
      F7901Report = BuildSimulTextBlock(kCodeCalibration, SimulFRAM().read(0, kFRAMBlock));
      blocks.push_back(F7901Report);
      F7901ReportNeeded = false;
    }
    // 5. FHR block 1-4: FRAM 128-639.
    const bool fhr = FCommands.GetFHRCmd();
    // Blocks scheduled by FRAM writes go first, lowest set bit first, one per tick: a mask of
    // 0b0110 sends block 2 now and block 3 on the next tick. Otherwise a requested block of 2 to 4
    // is used, and anything else falls back to block 1. The request flag is consumed even when a
    // scheduled block wins.
    if (fhr || F7902ReportNeeded != 0) {
      unsigned fhrBlock = 1;
      if (F7902ReportNeeded != 0) {
        while ((F7902ReportNeeded & (1u << (fhrBlock - 1))) == 0) ++fhrBlock;
        F7902ReportNeeded &= static_cast<uint16_t>(~(1u << (fhrBlock - 1)));
      } else if (FCommands.FHRBlock() >= 2 && FCommands.FHRBlock() <= 4) {
        fhrBlock = FCommands.FHRBlock();
      }
      // Block n is read from offset n * 128: block 1 covers 128 to 255, and block 4 covers 512 to
      // 639.
      F7902Report = BuildSimulTextBlock(kCodeFHRBlock, SimulFRAM().read(fhrBlock * kFRAMBlock, kFRAMBlock));
      blocks.push_back(F7902Report);
    }
    // 6. Header change.
    const uint16_t header = HeaderWordLocked();
    // The header change is sent before the data, and the phase sums restart, so values after a
    // change start from zero.
    if (FDo7020) {
      F7020Report = BuildSimulTextBlock(kCodeHeaderChange, WordToBytesBE(header));
      blocks.push_back(F7020Report);
      FDo7020 = false;
      ClearPhases();
    }
    // 7. Data.
    std::vector<double> values(static_cast<size_t>(FChannelCount));
    for (int k = 1; k <= FChannelCount; ++k) {
      const auto i = static_cast<size_t>(k);
      const double noise = NoiseLocked(FConfig[i].stdDev);
      double v = 0.0;
      switch (FMode) {
        case 0:
        case 1:
          // Modes 0 and 1 add (base + noise) / 1000 * interval each tick; base 1e7 at 1000 ms
          // without noise adds 1e7. Modes 2 and 3 report base / 1000 (1e4) per tick. Other modes
          // report 0 on channel 1 and only noise on the remaining channels.
          FPhaseValues[i] += (FConfig[i].base + noise) / 1000 * FInterval;
          ++FPhaseCount[i];
          v = FPhaseValues[i];
          break;
        case 2:
        case 3:
          v = (FConfig[i].base + noise) / 1000;
          break;
        default:
          v = k == 1 ? 0.0 : noise;
          break;
      }
      // The configuration is 1-based, while the value list is 0-based.
      values[i - 1] = v;
    }
    FReport = BuildSimulValueBlock(header, values);
    blocks.push_back(FReport);
  }
  // The ring is written after FLock is released, as the lock order requires.
  for (const std::string& b : blocks) WriteBlock(b);
}
