#pragma once
// FakeDevice: a TQX_BaseDevice for tests of everything that sits on a device
// (report readers, USB and network helpers, the firmware engine). It has the
// base class's real rings, read rule, error state and delay window; the port
// and the link are scripted.
//
//   auto dev = testsupport::MakeFakeDevice({.devType = QX_CDC, .peerType = ptColdfire, .open = true});
//   dev->feed(BuildLegacyFrame(...));        // the device "sends" a report
//   dev->DeviceWrite(...);                    // recorded in dev->writes()
//   dev->failNextWrites(1, {.setsError = true, .code = QX_WriteError, .message = "gone"});
//   dev->waitForWrites(2, std::chrono::seconds(5));   // from another thread's point of view
//
// Port: OpenPort succeeds unless setOpenResult(false, text) scripted a failure
// (then QX_DeviceNotFound + text are recorded and returned). ClosePort always
// succeeds. Every call is appended to portCalls() as "OpenPort(tools=0|1)" or
// "ClosePort(tools=0|1)", the tools flag as it was at the call, which shows
// the order of a tools-mode switch.
//
// CheckDeviceClosed: by default "closed" exactly when the port is not open;
// it then records the closed error (QX_DeviceNotConnected, "FakeDevice: port
// closed" unless changed with setClosedError) and returns true. An open port
// records nothing and returns false. setCheckDeviceClosedResult forces the
// result (an error is still recorded only for true). setCheckClosedHook(hook)
// runs hook once, at the start of the next CheckDeviceClosed: a read that
// found the ring empty asks it before it waits for data.
//
// Writes: every DeviceWrite call is recorded (data and outcome), failed ones
// too; writes do not depend on the port state. A scripted failure returns
// false and, when asked to, records an error (the convention: a failed
// DeviceWrite leaves a non-zero ErrorCode; a failure without error shows
// what a reader does with a faulty transport).
// setOnWrite installs a device-side answer: it runs after each successful
// write, outside the fake's lock, and may feed the rings.
//
// Peeks: setPeekHook(n, hook) runs hook once, at the start of the (n + 1)-th
// peek (PeekChar, PeekAnsi or PeekData) counted from the call, i.e. between
// peek n and peek n + 1 of a reader call (for example to clear the ring in
// the middle of a frame). setConfirmHook(hook) runs hook once, at the start
// of the next ConfirmPeekedData (between a reader's last peek and its
// confirm).
//
// ResetDevice behaves like a file replay device: with replay data set
// (setReplayData) it reopens the port and writes the data from its start into
// the receive ring again; the ring is not cleared.
//
// Delay window, GetDelayNextCmdMs and SetDelayNextCmdMs: the base class's real
// rule (on the process clock; install testsupport::ScopedFakeClock).
//
// The set...() helpers below change identity fields without the log lines of
// the real setters (SetHardFeature, SetFirmwareVersionNumber, SetDemoData,
// SetLowLevelLog...), which stay available for tests of those lines.
//
// Log output goes to Options::logId; tests/support/log_capture.h reads it.
//
// Always create it with MakeFakeDevice (devices live in std::shared_ptr).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base_device.h"

namespace testsupport {

struct FakeDeviceOptions {
  int logId = -1;
  int multiId = 0;
  TQX_Event* receiveEvent = nullptr;  // null: the process's shared event
  bool doResetEvent = true;
  TQX_DeviceType devType = QX_CDC;
  TQX_PeerType peerType = ptUnknown;
  bool open = false;                // port open from the start
  std::string name = "FakeDevice";  // ToString
  // Frames in one ring step, as the USB and network transports take them
  // (PeekFrame/ReadFrame from the ring); false: made of the hooked peeks.
  bool oneStepFrames = false;
};

// How a scripted write failure behaves.
struct FakeWriteFailure {
  bool setsError = false;  // record code and message in the error state
  TQX_Result code = QX_WriteError;
  std::string message = "FakeDevice: write failed";
};

struct FakeWriteRecord {
  std::string data;
  bool ok;
};

class FakeDevice : public TQX_BaseDevice {
 public:
  using Options = FakeDeviceOptions;
  using WriteFailure = FakeWriteFailure;
  using WriteRecord = FakeWriteRecord;

  explicit FakeDevice(const Options& o);
  ~FakeDevice() override;

  // ---- Base class operations, scripted
  bool CheckDeviceClosed() override;
  bool ClosePort() override;
  bool OpenPort(std::string& ErrorMsg) override;
  bool DeviceWrite(const std::string& Data) override;
  uint32_t GetPendingCmdsCount() override { return pendingCmds_.load(); }
  void ResetDevice() override;
  std::string PeekAnsi(uint32_t len) override;
  bool PeekChar(char& Zeichen) override;
  std::string PeekData(uint32_t len) override;
  bool ConfirmPeekedData(uint16_t len) override;
  bool TakeFrame(std::string& head, std::string& frame, uint32_t headLen, FrameLength frameLength, uint32_t lookAhead,
                 FrameTake take, void* context, uint32_t& taken) override;
  void ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength) override;
  // Frames taken together with bytes that followed them (one-step frames: a
  // good frame's end byte).
  int takesBeyondFrame() const { return takesBeyondFrame_.load(); }
  std::string ToString() const override { return name_; }

  // ---- Port state
  void setPortOpen(bool open) { FPortIsOpened = open; }
  // What the next OpenPort calls do.
  void setOpenResult(bool ok, const std::string& errorMsg = "FakeDevice: open failed");
  void setClosedError(TQX_Result code, const std::string& message);
  // nullopt: derived from the port state.
  void setCheckDeviceClosedResult(std::optional<bool> result);
  // Runs hook once at the start of the next CheckDeviceClosed.
  void setCheckClosedHook(std::function<void(FakeDevice&)> hook);
  int checkDeviceClosedCalls() const { return checkClosedCalls_.load(); }
  std::vector<std::string> portCalls() const;
  void clearPortCalls();

  // ---- Settable identity and switches (no log lines, unlike the setters)
  void setDevType(TQX_DeviceType t) { FDevType = t; }
  void setPeerType(TQX_PeerType p) { FPeerType = p; }
  void setHasCommandList(bool v) { FHasCommandList = v; }
  void setFirmwareVersionNumber(int v) { FFirmwareVersionNumber = v; }
  void setHardFeature(uint16_t v) { FHardFeature = v; }
  void setDemoDataQuiet(bool v) { FDemoData = v; }
  void setLowLevelLogQuiet(bool v) { FLowLevelLog = v; }
  void setPendingCmdsCount(uint32_t n) { pendingCmds_ = n; }
  void setDevicePath(const std::string& p) { SetDevicePath(p); }

  // ---- Writes
  // The data of every DeviceWrite call so far, failed ones included.
  std::vector<std::string> writes() const;
  std::vector<WriteRecord> writeRecords() const;
  size_t writeCount() const;
  // Forgets the recorded writes and every scripted failure (indexes for
  // failWriteAt count from here again).
  void clearWrites();
  // Waits until at least n writes were recorded; false on time-out.
  bool waitForWrites(size_t n, std::chrono::milliseconds timeout) const;
  // The next count writes fail.
  void failNextWrites(size_t count, const WriteFailure& how = {});
  // The write with this 0-based index (counted over all calls) fails.
  void failWriteAt(size_t index, const WriteFailure& how = {});
  // The next write whose data begins with prefix fails.
  void failNextWriteStartingWith(const std::string& prefix, const WriteFailure& how = {});
  // Device-side answer after every successful write.
  void setOnWrite(std::function<void(FakeDevice&, const std::string&)> onWrite);

  // ---- Rings
  bool feed(const std::string& bytes) { return ReceiveBuffer().WriteAnsiString(bytes); }
  bool feedTools(const std::string& bytes) { return ToolsBuffer().WriteAnsiString(bytes); }
  // Runs hook once at the start of the (n + 1)-th peek from now.
  void setPeekHook(size_t n, std::function<void(FakeDevice&)> hook);
  // Runs hook once at the start of the next confirm.
  void setConfirmHook(std::function<void(FakeDevice&)> hook);
  size_t peekCount() const { return peeks_.load(); }
  // What ResetDevice puts into the receive ring.
  void setReplayData(const std::string& bytes);
  int resetCount() const { return resets_.load(); }

 private:
  void beforePeek();
  std::optional<WriteFailure> takeFailure(size_t index, const std::string& data);

  std::string name_;
  const bool oneStepFrames_;
  std::atomic<int> takesBeyondFrame_{0};
  mutable std::mutex m_;
  mutable std::condition_variable writesChanged_;
  std::vector<WriteRecord> writes_;
  size_t failNext_ = 0;
  WriteFailure failNextHow_;
  std::vector<std::pair<size_t, WriteFailure>> failAt_;
  std::vector<std::pair<std::string, WriteFailure>> failPrefix_;
  std::function<void(FakeDevice&, const std::string&)> onWrite_;
  std::vector<std::string> portCalls_;
  bool openOk_ = true;
  std::string openError_;
  TQX_Result closedCode_ = QX_DeviceNotConnected;
  std::string closedMessage_ = "FakeDevice: port closed";
  std::optional<bool> closedResult_;
  std::function<void(FakeDevice&)> checkClosedHook_;
  std::function<void(FakeDevice&)> peekHook_;
  size_t peekHookAt_ = 0;
  std::function<void(FakeDevice&)> confirmHook_;
  std::string replay_;
  std::atomic<size_t> peeks_{0};
  std::atomic<int> checkClosedCalls_{0};
  std::atomic<int> resets_{0};
  std::atomic<uint32_t> pendingCmds_{0};
};

// The only way to make one.
std::shared_ptr<FakeDevice> MakeFakeDevice(const FakeDevice::Options& o = {});

}  // namespace testsupport
