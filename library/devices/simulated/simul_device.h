#pragma once
// TQX_SimulDevice: a measuring device without hardware. It makes the reports
// of a real counter (time stamps, FDI, channel values with Gaussian noise,
// version, calibration and FHR blocks) so the measurement library can run
// without a device. Commands are decoded by TQX_CommandInterpreter; its
// thread (TQX_SimulThread) paces the reports into the receive ring as
// simulator blocks (core/frames/simul_block.h), which DemoGetReport reads.
//
// Threads: DeviceWrite and ConfigChannel run on the caller's thread while the
// pacing thread builds reports. The configuration, the phase sums, the
// interpreter and the report buffers sit behind one mutex; a tick takes what
// it needs under it and writes to the ring after releasing it. The FRAM
// image is shared by every simulator in the process and has its own lock.
//
// Lock order: FPortLock (open/close) -> FLock -> the thread's lock; the ring
// and the logs are taken last.
//
//   auto sim = std::make_shared<TQX_SimulDevice>(logId, multiId, nullptr, true);
//   std::string err;
//   sim->OpenPort(err);               // a time stamp after 1 s, then data
//   sim->DeviceWrite("\x23");         // 10 ms interval
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "core/base_device.h"
#include "library/devices/simulated/command_interpreter.h"

class TQX_SimulThread;

class TQX_SimulDevice : public TQX_BaseDevice {
 public:
  static constexpr int kMaxChannels = 24;
  static constexpr size_t kFRAMSize = 640;
  static constexpr double kDefaultBase = 1.0E7;
  static constexpr double kDefaultStdDev = 0.001;

  TQX_SimulDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent);
  ~TQX_SimulDevice() override;

  // Channel k (1..24, others ignored): base value and noise.
  void ConfigChannel(int k, double base, double stdDev);

  bool CheckDeviceClosed() override;
  bool ClosePort() override;
  bool OpenPort(std::string& ErrorMsg) override;
  bool DeviceWrite(const std::string& Data) override;

  // The noise generator's seed (the default is taken from the clock).
  void SetNoiseSeed(uint64_t seed);
  // The pacing thread's wait, 0 while closed.
  uint32_t ThreadWaitMs();
  // A copy of the process-wide FRAM image.
  static std::string FRAMImage();

  // ---- Called by TQX_SimulThread
  void TimeStampTick();
  void DataTick();

 private:
  struct TChannelConfig {
    double base = kDefaultBase;
    double stdDev = kDefaultStdDev;
  };
  void PrepareReports();
  void ClearPhases();
  uint16_t HeaderWordLocked() const;
  double NoiseLocked(double stdDev);
  bool DeviceWriteLocked(const std::string& Data);
  void WriteBlock(const std::string& block);

  std::mutex FPortLock;
  std::mutex FLock;
  TQX_CommandInterpreter FCommands;
  std::array<TChannelConfig, kMaxChannels + 1> FConfig{};  // 1-based
  std::array<double, kMaxChannels + 1> FPhaseValues{};
  std::array<int64_t, kMaxChannels + 1> FPhaseCount{};
  std::unique_ptr<TQX_SimulThread> FThread;
  int FChannelCount = 4;
  uint8_t FMode = 0;
  uint8_t FRate = 9;
  int FInterval = 1000;
  uint8_t FScrambler = 0;
  std::string FReport;
  std::string FFDIReport;
  uint32_t FFDIValue = 0xFFFFFFFFu;
  uint32_t FFDICount = 0;
  std::string FVersionReport;
  std::string FReSyncReport;
  std::string F7020Report;
  std::string F7901Report;
  std::string F7902Report;
  std::string F7015Report;
  bool F7901ReportNeeded = false;
  uint16_t F7902ReportNeeded = 0;
  bool FDo7020 = false;
  uint32_t FTimeStamp = 0;
  std::string FToolsReport;  // a pending tools-ring report; nothing fills it yet
  std::mt19937_64 FRandom;
  std::normal_distribution<double> FGauss{0.0, 1.0};
};
