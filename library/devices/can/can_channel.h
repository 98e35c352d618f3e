#pragma once
// TCorvaItem: the one CAN adapter channel that every CAN device of the
// process shares. It initialises and configures the channel, runs one reader
// thread (TCanThread) that reads every frame and routes it by identifier to
// the device it belongs to, cuts outgoing commands into CAN frames, and keeps
// one entry (TCorvaInfo) per registered device with the time of its last
// data. For a device with an ESP controller it rebuilds ESP report frames
// from the 8-byte pieces of the CAN stream.
//
// Lifetime: one process-wide reference (the holder below) keeps the object
// while devices are registered; each registered device holds a reference of
// its own. The device that removes the last entry drops the holder's
// reference; the object (and with it the reader, which it joins) goes when
// the last device lets go. The reader thread never holds a reference, so the
// object is never freed on its own thread.
//
// A read error ends the reader (a bus-off, a pulled adapter). While it is
// down every device reports the error at every read, and a device's read
// tries the channel again at most once a second (RetryLocked): the reader is
// started again, after the channel has been set up anew when the adapter had
// lost it. A try that meets the same error again logs nothing. The first frame
// of a device afterwards reopens it (RecoverFromPCANError). A frame the
// outage cut costs only itself, whether its pieces were read before the
// outage or the adapter still held them: until it is clear which of the
// device's bytes belong to it, they go through a watch (can_cut_watch.h),
// which the reader tells of every empty queue; the frames whole before the
// outage stay.
//
// Entries: a device's entry is found by the id that Connect returned; ids are
// never reused, so a stale id reaches no other device's entry. The entry list
// is guarded by one mutex, which is never held while calling into a device:
// the reader marks the entry busy instead, and DisConnect waits until the
// reader has let go of it. After DisConnect has returned the reader never
// touches that device again.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/qx_types.h"
#include "library/devices/can/can_cut_watch.h"
#include "library/devices/can/pcan_types.h"
#include "platform/fd_event.h"

class TQX_CANDeviceItem;
class TCorvaItem;
struct TESPFrame;

// One registered device.
struct TCorvaInfo {
  TQX_CANDeviceItem* FDevice = nullptr;
  std::string FremainingData;  // bytes of an ESP frame not yet complete (reader only)
  int LogId = 0;
  int Id = -1;  // what Connect returned
  uint32_t CmdID = 0, ReceiveID = 0, HeartID = 0;
  // Under the list lock:
  bool DataReceived = false;     // a frame has arrived since the entry was made
  uint32_t ReceivedTick = 0;     // ticks of the last frame or of opening; 0 = not yet
  bool noData = false;           // nothing for more than a second
  bool ReferenceClockError = false;
  bool ReopenWanted = false;     // the reader ended after the port was opened
  uint32_t Outages = 0;          // times it ended since this device's last frame
  bool NothingQueued = false;    // since the last of them, the adapter's queue was found empty
  int Busy = 0;                  // the reader is calling into the device
  // Reader only: after an outage, the device's bytes until it is clear which
  // of them belong to the frame the outage cut (can_cut_watch.h).
  TColdfireCutWatch FColdfireCut;
  TEspCutWatch FEspCut;
  // Outages for a watch that begins with the first data, which tell the
  // peer, and whether the adapter held nothing of them.
  uint32_t FCutWatchPending = 0;
  bool FCutWatchNothingQueued = false;
};

// The reader thread of the channel.
class TCanThread {
 public:
  // Starts running. A retry holds back its lines until its first read
  // shows whether anything changed, and drops them when it met the same
  // error again.
  explicit TCanThread(TCorvaItem* aOwner, bool aRetry = false);
  ~TCanThread();                            // Terminate + join
  TCanThread(const TCanThread&) = delete;
  TCanThread& operator=(const TCanThread&) = delete;
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }
  uint32_t ThreadId() const { return FThreadId.load(); }

 private:
  void Execute();
  TCorvaItem* FOwner;
  const bool FRetry;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<uint32_t> FThreadId{0};
  std::thread FThread;
};

class TCorvaItem {
 public:
  // Waits the reader makes: its pause after the adapter's queue ran empty,
  // and the silence after which a device's entry is marked noData.
  static constexpr uint32_t kReaderPauseMs = 100;
  static constexpr uint32_t kNoDataMs = 1000;
  static constexpr uint32_t kRestartIntervalMs = 1000;

  // Initialises the channel and starts the reader; EQX_Exception with the
  // reason on failure (nothing is left running then).
  TCorvaItem(int aLogId, int aMultiId);
  ~TCorvaItem();
  TCorvaItem(const TCorvaItem&) = delete;
  TCorvaItem& operator=(const TCorvaItem&) = delete;

  // ---- The process-wide object
  // The shared object, or null while there is none.
  static std::shared_ptr<TCorvaItem> Current();
  // The holder's lock: creating or finding the object plus registering, and
  // unregistering plus freeing, each happen under it as one step.
  static std::mutex& HolderLock();
  // Under HolderLock: the shared object, created (with aTimeout as the
  // reader's wait) when there is none.
  static std::shared_ptr<TCorvaItem> AcquireLocked(int aLogId, int aMultiId, uint32_t aTimeout);
  // Under HolderLock: drops the holder's reference when item is the shared
  // object and has no device left; true when it did.
  static bool ReleaseIfEmptyLocked(const std::shared_ptr<TCorvaItem>& item);
  // Drops the holder's reference whatever it holds (library shutdown).
  static void FreeShared();

  // ---- Devices
  // Registers a device: its new entry's id, -1 on failure.
  int Connect(TQX_CANDeviceItem* device);
  // Removes the entry; waits while the reader is calling into its device.
  void DisConnect(int aIndex);
  // Starts the device's one-second watch.
  void SetPortOpened(int aIndex);
  bool IsAlreadyConnected(const TQX_CANDeviceItem* device);
  int DeviceCount();
  // Sends data (length byte included) in frames of at most 8 bytes on the
  // entry's command identifier.
  bool WriteCANFrames(const std::string& data, int aIndex);
  // A copy of the entry's watch fields; false without entry.
  bool GetInfo(int aIndex, TCorvaInfo& info);
  // Stores the reference-clock flag the device reported last.
  void SetReferenceClockError(int aIndex, bool value);

  // ---- The reader down and up again
  // The reader has ended, or has been started again and not yet read
  // without error.
  bool ReaderDown();
  // Why it ended (the read error's text) and the status it ended on.
  std::string EndText() const;
  TPCANStatus EndStatus() const { return FEndStatus.load(); }
  // Under HolderLock: while the reader is ended, starts it again when the
  // last try is a second ago or more.
  void RetryLocked();

  // ---- Reader
  // One reader step: the number of data bytes handled, or -1 on a read error
  // (the thread then ends).
  int ReadCANFrames();
  bool WaitCanEvent();
  bool IsThreadTerminated();
  // Lets ms milliseconds pass (by the process clock), then has the reader
  // empty the adapter's queue twice at once (so every frame the adapter had
  // by then has been handled) and waits for that, for the reader's end, or
  // for a bound of a few seconds.
  void WaitForReader(uint32_t ms);
  // Runs on the reader thread when a read error made it leave its loop,
  // before it leaves its thread.
  void SetReaderEndHook(std::function<void()> hook);

  // ---- Properties
  std::string ErrorMessage() const;
  TQX_PeerType PeerType() const { return FPeerType.load(); }
  void SetPeerType(TQX_PeerType v) { FPeerType = v; }
  uint32_t Timeout() const { return FTimeout.load(); }
  void SetTimeout(uint32_t v) { FTimeout = v; }
  TPCANStatus PCANStatus() const { return FPCANStatus.load(); }
  uint32_t ThreadId() const;
  int LogId() const { return FLogId; }

 private:
  friend class TCanThread;
  void SetErrorMessage(const std::string& text);
  void SetAutoBusOff();
  void ClearBuffer();
  bool ConfigureFilter(TCorvaInfo& info, TQX_CANDeviceItem* device);
  void StartThread(bool retry = false);
  void StopThread();
  // Sets the channel up: initialised (when forced, or not yet), bus-off
  // reset on, queues cleared, receive event handed over. Logs with tag;
  // EQX_Exception on failure.
  void InitializeChannel(const std::string& tag, bool force);
  // Under HolderLock: the reader again (with the channel set up anew when
  // the reader ended on an adapter error); false when that failed.
  bool RestartReader(bool retry);
  bool InitializeAgain();
  // At a read error (on the reader thread) or a refused registration: text
  // says why; from now on the reader counts as ended, so a registration
  // starts a new one.
  void ReaderEnds(TPCANStatus status, const std::string& text);
  void RunReaderEndHook();
  // Reader pieces.
  void HandleMessage(const TPCANMsg& msg, int& count);
  void HandleData(TCorvaInfo& info, const TPCANMsg& msg, int& count);
  // An ESP peer's piece; after an outage through its watch.
  void DoESPFrame(TCorvaInfo& info, const std::string& data);
  // The ESP frame parser: a piece, or the bytes of whole frames.
  void ParseESPFrame(TCorvaInfo& info, const std::string& data);
  void SortESPFrame(TCorvaInfo& info, const TESPFrame& frame);
  void TakeHardFeature(TCorvaInfo& info, const TESPFrame& frame);
  void WriteReceiveRing(TCorvaInfo& info, const std::string& data, const char* who);
  // A ColdFire peer's data into its ring; after an outage through its
  // watch.
  void WriteColdfireData(TCorvaInfo& info, const std::string& data);
  // Data came again after an outage (readErrors: the times the reader had
  // ended meanwhile; the adapter may have held pieces read before each,
  // unless nothingQueued: its queue was found empty since the last): the
  // device's bytes go through a watch of the frames the outages cut.
  void BeginCutWatch(TCorvaInfo& info, uint32_t readErrors, bool nothingQueued);
  void ApplyColdfireCut(TCorvaInfo& info, const TColdfireCutStep& step);
  void ApplyEspCut(TCorvaInfo& info, const TEspCutStep& step);
  // The adapter's queue was found empty: the watches learn it.
  void QueueEmptied();
  void MarkSilentEntries();
  int ReadError(TPCANStatus status);
  void Pause(uint32_t ms);
  // Marks the entry busy and hands it out; null without such entry.
  std::shared_ptr<TCorvaInfo> Borrow(uint32_t id, bool byHeartbeat);
  std::shared_ptr<TCorvaInfo> BorrowFirst();
  void GiveBack(const std::shared_ptr<TCorvaInfo>& info);
  std::shared_ptr<TCorvaInfo> FindLocked(int aIndex);

  const TPCANBaudrate FBaudrate = 0x031C;
  const TPCANHandle FChannel = 0x51;
  const uint8_t FCANCmdType = 0x02;
  const uint8_t FCANReceiveMode = 0x02;
  int FLogId;
  int FMultiId;
  bool FCANinitialized = false;
  std::atomic<TPCANStatus> FPCANStatus{0};
  std::atomic<uint32_t> FTimeout{200};
  std::atomic<TQX_PeerType> FPeerType{ptUnknown};
  std::unique_ptr<platform::FdEvent> FCANEvent;

  mutable std::mutex FListLock;
  std::condition_variable FListChanged;  // an entry given back, a reader pass done, stop
  std::vector<std::shared_ptr<TCorvaInfo>> FList;
  int FNextId = 0;
  uint64_t FReaderPasses = 0;  // queue-empty passes of the reader
  uint64_t FPassesWanted = 0;  // the reader pauses only once it has done these
  bool FStopping = false;
  std::string FErrorMessage;
  std::string FEndText;  // the read error that ended the reader
  TPCANStatus FLastBusState = 0;  // reader only: the bus state logged last

  // The reader's end: its status, the tick of the end or of the last try,
  // whether it is down, whether a retry met the same error again, and the
  // count of outages (a new one starts with another error or after the
  // reader read well).
  std::atomic<TPCANStatus> FEndStatus{0};
  std::atomic<uint32_t> FRestartTick{0};
  std::atomic<bool> FReaderDown{false};
  std::atomic<bool> FRepeatedEnd{false};
  std::atomic<uint64_t> FOutages{0};
  // Under HolderLock: what the last try logged, and for which outage.
  std::string FRetryLines;
  uint64_t FRetriedOutage = 0;

  mutable std::mutex FThreadLock;  // Connect restarts the thread while devices write
  // One command's frames go out together: the reader (peer check, reopen)
  // and the consumers write on their own threads.
  std::mutex FWriteLock;
  std::unique_ptr<TCanThread> FThread;
  // Ended readers still on their way out of their threads; joined later.
  std::vector<std::unique_ptr<TCanThread>> FEndedThreads;
  std::function<void()> FReaderEndHook;  // under FThreadLock
};
