#pragma once
// TQX_UsbThread: the port thread of one opened CDC port (a ColdFire or ESP
// device behind a USB virtual serial port), shared by up to four
// TQX_UsbDevice objects of one multi-user device, one per user slot.
//
// Each cycle it sends the next queued command (inserting the user switch
// $85 $28..$2B when the command comes from another slot than the last one),
// then reads one unit of the device's stream (ColdFire: a 32-byte CDC block
// header and its block, ReadCDCBlock; ESP: one read of up to 1024 bytes of
// frames, ReadESP; usb_thread_readers.cpp), binds each user slot to a device
// object, and writes the data into that object's receive or tools ring. Too
// many empty reads, a failed read or write, or Close() followed by an empty
// read end it; it then writes the TERMINATED banner to its log id + 1.
//
// The device object that created it is its owner: the owner's peer type
// chooses the reader, its ReadTimeoutMs is the port's read time-out, its
// delay window paces the commands, its log id is the thread's. When the owner
// leaves, a bound object (the highest slot), else the first unbound one,
// becomes the owner. When the owner leaves a thread that has ended, the one
// taking over is owner in name only (IsOwner is false for every object): the
// objects left are slaves of the outage and wait for the port to be opened
// again by its owner.
//
// Tools mode (the owner's ContextTool): no thread runs; the device object
// calls Read() and Write() on its own thread.
//
// Ownership and locks:
// - Device objects hold the thread by std::shared_ptr; TQX_UsbThreadList, the
//   one global list, holds std::weak_ptr. The last reference to go joins the
//   thread (after waking it) and closes the port; never dropped on the port
//   thread itself. Freeing a thread means: Terminate(), CloseUSB(),
//   TQX_UsbThreadList::RemoveThread(), drop the reference.
// - The thread holds plain pointers to its device objects, guarded by
//   FLockObj (re-entrant). A device object removes itself (RemoveDevice)
//   before it lets go of the thread or is freed; the readers hold FLockObj
//   from routing through delivery, so once RemoveDevice has returned no
//   reader uses the object any more, and none of its queued commands remain.
// - Lock order: list lock -> FLockObj -> a device's own small locks -> ring
//   lock -> log locks. Nobody waits for the thread to end while holding the
//   list lock or FLockObj.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/frames/cdc_block.h"
#include "core/frames/esp_frame.h"
#include "core/hard_feature_request.h"
#include "platform/io_fail.h"
#include "platform/serial_port.h"
#include "transports/usb/usb_wire.h"

class TQX_UsbDevice;

class TQX_UsbThread {
 public:
  // The thread's own error numbers (LastError); otherwise an errno value.
  static constexpr uint32_t kErrTimeout = 1460;       // ended on empty reads
  static constexpr uint32_t kErrBadData = 11;         // damaged data, frames lost
  static constexpr uint32_t kErrException = 574;      // an exception ended it
  static constexpr uint32_t kErrWriteTimeout = 121;   // a command could not be written in time

  // Opens the owner's port (exclusively, raw, the owner's time-outs). The
  // thread runs unless CreateSuspended (tools mode) or the open failed; a
  // failed open leaves the thread terminated and the owner's error state set
  // ("Error open Q+X device "name"": (errno)=text).
  TQX_UsbThread(TQX_UsbDevice* aOwner, bool CreateSuspended);
  // Wakes and joins the thread; closes the port if no one did.
  ~TQX_UsbThread();
  TQX_UsbThread(const TQX_UsbThread&) = delete;
  TQX_UsbThread& operator=(const TQX_UsbThread&) = delete;

  // Queues a framed command (length byte + command) of aDevice.
  void AddCommand(const std::string& Data, TQX_UsbDevice* aDevice);
  // aDevice joins, unbound; returns the number of device objects.
  int AddDevice(TQX_UsbDevice* aDevice);
  // aDevice leaves (slot, unbound list, owner, queued commands); returns the
  // number of device objects left. The last one leaving calls Close(). An
  // owner leaving an ended thread hands it over without ownership (see top).
  int RemoveDevice(TQX_UsbDevice* aDevice);
  // aDevice is an object of this port's device (same device path); it then
  // becomes multi-user when the owner is.
  bool HasDevice(TQX_UsbDevice* aDevice);
  void CloseUSB();
  bool GetUSBOpened();
  // The next empty read ends the thread.
  void Close();
  // Queued commands to be written (not those held back for their device's
  // answers, core/store_answers.h).
  int GetPendingCmdsCount();
  bool HasQueuedCommands();
  // Queues $85 'E' 'i' $05 for the owner (sent at once in tools mode). The
  // request waits for its answer the owner's HardFeatureTimeoutMs from when
  // it went out; meanwhile store answers are not tools data.
  void RequestHardFeature();
  // The request is waiting for its answer (see usb_device.h); one whose
  // time-out has passed ends here, logged once.
  bool ReadHardFeatureRequested();
  void SetDeviceResetted();
  // Tools mode: one read (ColdFire: one block; ESP: up to 20 reads until a
  // frame came) / the next queued command. Result: not Terminated.
  bool Read();
  bool Write();
  // For a close whose stop command the thread has not sent in time (held
  // back by the delay window, or the thread not run): aDevice's queued stop
  // command leaves the queue and is written now on the caller's thread,
  // ahead of the window. The thread lock keeps it apart from the thread's
  // own writes. True when it was written; false when none was queued or the
  // write failed (the port closed, the device refused, a failed write).
  bool SendQueuedStop(TQX_UsbDevice* aDevice);
  // Ends the loop now: sets Terminated, wakes a blocked read and joins the
  // thread (not from the thread itself). The port stays open (CloseUSB).
  void Terminate();

  bool Terminated() const { return FTerminated.load(); }
  uint32_t LastError() const { return FLastError.load(); }
  std::string ErrorMessage() const;
  // How the open failed (None when it did not).
  platform::IoFail OpenFail() const { return FOpenFail.load(); }
  bool IsOwner(const TQX_UsbDevice* aDevice) const;
  // The owner waits for its reopened device to continue its stream.
  bool OwnerIsReconnected() const;
  int DeviceCount() const;
  int LogId() const { return FLogId.load(); }
  // The owner's delay window for another device object of the port; false
  // when aDevice is the owner (it keeps its own).
  bool ForwardGetDelayNextCmdMs(const TQX_UsbDevice* aDevice, uint32_t& ms);
  bool ForwardSetDelayNextCmdMs(const TQX_UsbDevice* aDevice, uint32_t ms);
  // Sets the port's time-outs again from aDevice (its SetTimeouts).
  bool ApplyTimeouts(TQX_UsbDevice* aDevice);

 private:
  // Who says that a hard-feature request ran out or was answered late.
  static constexpr const char* kHardFeatureTag = "QX_UsbThread.RequestHardFeature";

  struct QueuedCommand {
    std::string data;
    TQX_UsbDevice* device;
    bool hardFeatureRequest = false;  // the thread's own request (RequestHardFeature)
    uint32_t heldSince = 0;           // held back for its device's answers since (0: not)
    bool staleRead = false;           // a store read whose key a write queued after it changes
  };

  void Execute();
  void SendNextCommand();
  // Whether a queued command may go now by its device's answers
  // (core/store_answers.h): a marker that must go first is sent here (and
  // ends the cycle: the device's pause comes after it); one held longer
  // than its device's limit is to be dropped (lock held).
  enum class SendVerdict { Go, Held, Drop, MarkerSent };
  SendVerdict MaySend(QueuedCommand& next);
  // The version command that marks the end of a command's answers (lock
  // held). False when it could not be written.
  bool SendMarker(TQX_UsbDevice* dev);
  // The refusal of a refused object, the user switch and the write of one
  // command taken from the queue (lock held). True when it was written.
  // Commands are told to their device's store answers as they are queued
  // (one not written is taken back); the hard-feature request's time-out
  // starts with its write.
  bool SendQueued(const QueuedCommand& next);
  bool WriteQueued(const QueuedCommand& next);
  void QueueCommand(const QueuedCommand& c);
  bool SwitchUser(TQX_UsbDevice* aDevice);
  bool SendCommandIntern(TQX_UsbDevice* aDevice, const std::string& cmd);
  void EndThread();
  void Join();
  void LogTo(TQX_UsbDevice* aDevice, const std::string& text, bool error = false);
  void LogLists();
  bool IsEsp() const;

  // Readers (usb_thread_readers.cpp).
  void ReadCDCBlock();
  bool ReadESP();
  void ReadESPNoReceive();
  void EmptyRead(bool esp);
  bool ReadFailed(const platform::IoError& err, const char* header, const std::string& logPrefix,
                  const std::string& logSuffix, TQX_UsbDevice* alsoLogTo);
  TQX_UsbDevice* BindSlot(int u, bool esp);
  bool InsertIntoRing(TQX_UsbDevice* target, const std::string& frame);
  void WriteIntoRing(TQX_UsbDevice* target, const std::string& data, const char* overflowText);
  void HandleEspFrame(const TESPFrame& frame, bool& delivered);
  TQX_UsbDevice* RouteEspFrame(const TESPFrame& frame, bool secret);
  void DeliverEspFrame(TQX_UsbDevice* target, const TESPFrame& frame, bool secret);
  void TakeHardFeatureAnswer(TQX_UsbDevice* target, const TESPFrame& frame);

  mutable std::recursive_mutex FLockObj;
  std::atomic<int> FLogId;
  const std::string FDevicePath;  // the port's device path, the same for every object
  TQX_UsbDevice* FOwner;
  bool FOwnerLeft = false;  // the owner left after the thread ended
  std::vector<TQX_UsbDevice*> FNewDevices;
  std::array<TQX_UsbDevice*, 5> FDevices{};  // [1..4]
  int FDeviceCount = 0;
  TQX_UsbDevice* FLastCmdDevice;
  TQX_UsbDevice* FToolsDataDevice = nullptr;
  std::array<bool, 5> FIgnoreDataUntilStreamInterrupted{};  // [1..4]
  std::deque<QueuedCommand> FCmdList;
  // The secret bytes of the tools answer awaited (a password read).
  std::optional<TSecretRange> FPendingSecret;

  // The port (where the Windows original kept its handle).
  platform::SerialPort FDevHandle;
  std::atomic<platform::IoFail> FOpenFail{platform::IoFail::None};
  mutable std::mutex FErrorLock;  // leaf: FErrorMessage
  std::string FErrorMessage;
  std::atomic<uint32_t> FLastError{0};
  uint32_t FRepeatAddrTicks = 0;
  bool FSuppressErrorOpen = false;
  int FTimeoutCount = 0;
  int FTimeoutCountLimit;
  std::atomic<bool> FTerminateOnTimeout{false};
  std::atomic<bool> FTimeoutExpected{false};
  std::atomic<bool> FTerminated{false};
  THardFeatureRequest FHardFeatureRequest;
  bool FMarkerDue = false;  // the command being sent is followed by the marker
  bool FfirstReceive = true;
  std::string FinBuffer;       // one ESP read (up to 1024 bytes)
  std::string FremainingData;  // ESP bytes not yet used
  bool FToolsMode;
  const std::function<void()> FCycleHook;  // the creating object's port-cycle hook

  std::mutex FJoinLock;
  std::thread FThread;
};

// The one global list of port threads. It never keeps a thread alive.
class TQX_UsbThreadList {
 public:
  // The thread of aDevice's physical device (same device path): when aDevice
  // is multi-user it joins it (AddDevice) and gets it; otherwise nullptr (the
  // device's one user slot is taken). Without one, a new thread for aDevice,
  // listed and returned even when its open failed (it is then terminated).
  static std::shared_ptr<TQX_UsbThread> GetThread(TQX_UsbDevice* aDevice, bool Suspended);
  // The port of aDevice's physical device is open in a thread.
  static bool CheckThread(TQX_UsbDevice* aDevice);
  static void RemoveThread(const std::shared_ptr<TQX_UsbThread>& aThread);
  // Threads listed (and still alive).
  static int Count();
};
