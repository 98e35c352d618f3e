#pragma once
// THIDThread: the HID thread of a TQX_UsbDevice of type QX_HID in streaming
// mode. Each turn it writes one waiting output piece, then reads one message
// (one or more input reports) and puts its payload into the owner's receive
// ring:
//   - after a stream command (command byte with bit 7 set, not $85) the owner's
//     ring is cleared and payload is dropped until the device interrupts its
//     stream (an empty or all-zero payload, which also clears the ring);
//   - a payload that does not fit clears the ring and is written again
//     (BufferOverflow).
// A read that fails parks the thread (Suspended) until the next WriteCommand;
// the owner treats a parked thread as a lost link. The thread is created
// parked; the first command (the start command) wakes it.
//
// The owner's read function waits for a report, but gives up with Interrupted
// as soon as a command is waiting (so commands go out without waiting for the
// device's next report) or the thread is being ended.
//
// Ending: Terminate() marks the thread ended and wakes it from its park; the
// owner also interrupts a read that is waiting (its HID device's cancel()).
// After the loop the thread writes one more waiting piece (the stop command),
// so a close never loses it. Join() waits for the end; the thread is never
// killed, and the owner closes its device only after the join.
//
// Locks: LockObj guards WriteBufferUSB, the park state and the ring writes.
// Order: LockObj -> ring lock -> log locks. The piece is written outside the
// lock, so WriteCommand never waits for the device.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "transports/usb/hid_wire.h"

class TQX_UsbDevice;

// What one read of the HID thread gave.
enum class THIDReadResult {
  Read,         // data holds one message
  Failed,       // the device failed (error state set): park
  Interrupted,  // a command is waiting or the thread is ending: no data, no error
};

class THIDThread {
 public:
  // Reads one message: Chr(payload length) + payload area (the owner's HIDReadReport).
  using THIDThreadRead = std::function<THIDReadResult(std::string& data)>;
  // Writes one output piece; LogHex is what the logs show of it (the owner's HIDWriteReport).
  using THIDThreadWrite = std::function<bool(const std::string& Data, const std::string& LogHex)>;
  // Called with the thread and each payload after it went into the ring.
  using TNotifyRead = std::function<void(THIDThread& thread, const std::string& payload)>;

  // OutputByteLenght: the piece length (the owner's HIDOutputReportByteLength).
  THIDThread(TQX_UsbDevice* aOwner, bool CreateSuspended, THIDThreadRead ReadFunc, THIDThreadWrite WriteFunc,
             uint32_t OutputByteLenght);
  // Terminate() and Join().
  ~THIDThread();
  THIDThread(const THIDThread&) = delete;
  THIDThread& operator=(const THIDThread&) = delete;

  // Queues the command's pieces (length byte + command, cut as HidCommandPieces
  // does) and wakes the thread. False only for a command over 255 bytes.
  bool WriteCommand(const std::string& Command);
  uint32_t GetMaxCommandLength() const { return FOutputByteLenght > 0 ? FOutputByteLenght - 1 : 0; }
  // Whole pieces waiting.
  int GetPendingCmdsCount() const;

  // Wakes a parked thread.
  void Resume();
  // Ends the loop at its next check and wakes a parked thread; does not wait.
  void Terminate();
  // Waits up to ms (real time) for the end of Execute.
  bool WaitFor(int ms);
  // Waits for the end of the thread (not from the thread itself).
  void Join();

  bool Terminated() const { return FTerminated.load(); }
  // Parked: created so and not woken yet, or after a failed read.
  bool Suspended() const { return FSuspended.load(); }
  // How many times the thread was parked (its creation counts when parked).
  uint64_t SuspendCount() const { return FSuspendCount.load(); }
  bool ExecuteFinished() const { return FExecuteFinished.load(); }
  bool BufferOverflow() const { return FBufferOverflow.load(); }
  void SetOnUSBRead(TNotifyRead handler);

 private:
  struct Piece {
    std::string data;
    std::string logHex;
    bool first;
  };

  void Execute();
  // Parks until a resume newer than `seen`, or the end. Lock not held.
  void Park(uint64_t seen);
  void Deliver(const std::string& payload);
  void WriteFinalPiece();

  TQX_UsbDevice* const FOwner;
  const int FLogId;
  const THIDThreadRead FRead;
  const THIDThreadWrite FWrite;
  const uint32_t FOutputByteLenght;

  mutable std::mutex LockObj;
  std::condition_variable FResumed;
  std::deque<Piece> WriteBufferUSB;
  uint64_t FResumeCount = 0;  // under LockObj
  TNotifyRead FOnUSBRead;     // under LockObj
  bool FIgnoreDataUntilStreamInterrupted = false;  // the thread's own

  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FSuspended;
  std::atomic<uint64_t> FSuspendCount;
  std::atomic<bool> FExecuteFinished{false};
  std::atomic<bool> FBufferOverflow{false};

  std::mutex FJoinLock;
  std::mutex FFinishedLock;
  std::condition_variable FFinished;
  std::thread FThread;
};
