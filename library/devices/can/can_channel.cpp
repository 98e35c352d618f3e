// The shared CAN channel: creation, registration, writing and the reader.
#include "library/devices/can/can_channel.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "core/byte_string.h"
#include "core/frames/esp_frame.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"
#include "core/wire_constants.h"
#include "library/devices/can/can_device.h"
#include "library/devices/can/pcan_basic.h"
#include "platform/clock.h"
#include "platform/system_error.h"
#include "platform/thread.h"
#include "transports/usb/usb_wire.h"

namespace {

// Holds the one shared channel object; Lock guards Item for Current, for FreeShared and for
// callers of the Locked functions.
struct THolder {
  std::mutex Lock;
  std::shared_ptr<TCorvaItem> Item;
};

// The process-wide reference. A channel still held at exit is freed when the
// holder goes; the library binding it calls is made first, so it goes later.
THolder& holder() {
  [[maybe_unused]] static const bool bindingFirst = TPCANBasic::DLLisLoaded() || true;
  static THolder h;
  return h;
}

// The reader running on this thread, if any.
thread_local TCanThread* tReader = nullptr;

// Low-level frame logs need both the device's own switch and its log to be enabled.
bool isLowLevel(const TQX_BaseDevice& d) { return d.LowLevelLog() && IsLogEnabled(d.LogId()); }

// What a watch of the frames an outage cut dropped.
void logCutStep(int logId, size_t cut, size_t unplaced, size_t unproven) {
  // Counts of zero write nothing; only bytes that show no frame for sure are logged as errors.
  if (cut != 0)
    Log(logId, "TCorvaItem.ReadCANFrames: frame cut by the outage dropped (" + std::to_string(cut) + " bytes)");
  if (unplaced != 0)
    Log(logId, "TCorvaItem.ReadCANFrames: bytes after the outage that begin no frame dropped (" +
                   std::to_string(unplaced) + " bytes)");
  if (unproven != 0)
    LogError(logId, "TCorvaItem.ReadCANFrames: bytes around the outage that show no frame for sure dropped (" +
                        std::to_string(unproven) + " bytes)");
}

}  // namespace

// ---- The process-wide object

std::shared_ptr<TCorvaItem> TCorvaItem::Current() {
  // Returns a copy of the pointer taken under the lock, so the object stays alive for the caller
  // even if FreeShared runs meanwhile.
  std::lock_guard<std::mutex> lock(holder().Lock);
  return holder().Item;
}

// AcquireLocked and ReleaseIfEmptyLocked touch the holder without locking it, so their callers
// hold this lock around them.
std::mutex& TCorvaItem::HolderLock() { return holder().Lock; }

// Creates the object only when none exists. Later calls get the existing object, and their log id,
// multi id and timeout are not applied. If the constructor throws, the holder stays empty.
std::shared_ptr<TCorvaItem> TCorvaItem::AcquireLocked(int aLogId, int aMultiId, uint32_t aTimeout) {
  std::shared_ptr<TCorvaItem>& item = holder().Item;
  if (!item) {
    item = std::make_shared<TCorvaItem>(aLogId, aMultiId);
    item->SetTimeout(aTimeout);
  }
  return item;
}

// Empties the holder only when item is the current object and has no registered devices; the
// object itself is destroyed when the last shared_ptr to it goes.
bool TCorvaItem::ReleaseIfEmptyLocked(const std::shared_ptr<TCorvaItem>& item) {
  if (!item || item != holder().Item || item->DeviceCount() != 0) return false;
  holder().Item.reset();
  return true;
}

// The pointer is swapped out under the lock and released when old leaves scope, so a destructor
// that joins the reader runs without the holder lock held.
void TCorvaItem::FreeShared() {
  std::shared_ptr<TCorvaItem> old;
  {
    std::lock_guard<std::mutex> lock(holder().Lock);
    old.swap(holder().Item);
  }
}

// ---- Creation

TCorvaItem::TCorvaItem(int aLogId, int aMultiId) : FLogId(aLogId), FMultiId(aMultiId) {
  FPeerType = ptUnknown;
  if (!TPCANBasic::DLLisLoaded()) throw EQX_Exception("Library " + TPCANBasic::GetDLLname() + " missing");
  try {
    // The channel is set up before the reader starts, because the reader calls ReadCANFrames as
    // soon as it runs.
    InitializeChannel("TCorvaItem.Create", false);
    StartThread();
  } catch (...) {
    // The destructor does not run for a failed constructor.
    StopThread();
    if (FCANinitialized && TPCANBasic::DLLisLoaded()) TPCANBasic::Uninitialize(FChannel);
    throw;
  }
}

// Brings the channel into working state. It initializes the channel only when the adapter reports
// it uninitialized or force is set, then turns on automatic bus-off reset, clears the adapter's
// queues and registers FCANEvent as the receive event. Every failure up to and including the
// buffer clear throws EQX_Exception with ErrorMessage set; a failed event registration is only
// logged.
void TCorvaItem::InitializeChannel(const std::string& tag, bool force) {
  const TPCANStatus status = TPCANBasic::GetStatus(FChannel);
  FPCANStatus = status;
  Log(FLogId, tag + " PCANStatus=" + Hex8(status) + ": " + TPCANBasic::GetErrorText(status));
  // Without force, a channel that is already initialized is reused as it was found.
  if (force || status == kPcanErrNotInitialized) {
    Log(FLogId, tag + " Initialize CANDevice");
    const TPCANStatus r = TPCANBasic::Initialize(FChannel, FBaudrate);
    // These statuses are all reported with one fixed message.
    if (r == kPcanErrIllegalHardware || r == kPcanErrIllegalNet || r == kPcanErrIllegalClient ||
        r == kPcanErrNoDriver) {
      SetErrorMessage("No PCAN-USB device connected");
      LogError(FLogId, tag + " " + ErrorMessage());
      throw EQX_Exception(ErrorMessage());
    }
    if (r != kPcanErrOk) {
      SetErrorMessage("Initializing CAN device failed(" + Hex8(r) + "): " + TPCANBasic::GetErrorText(r));
      LogError(FLogId, tag + " " + ErrorMessage());
      throw EQX_Exception(ErrorMessage());
    }
  } else {
    Log(FLogId, tag + " CANDevice already initialized");
  }
  FCANinitialized = true;
  SetAutoBusOff();
  ClearBuffer();
  // The event is created once and kept across reinitializations, so the reader keeps waiting on
  // the same object.
  if (!FCANEvent) FCANEvent = std::make_unique<platform::FdEvent>();
  // An invalid event is treated like a failed registration.
  const TPCANStatus r =
      FCANEvent->valid() ? TPCANBasic::SetValue(FChannel, kPcanReceiveEvent, static_cast<uint32_t>(FCANEvent->fd()))
                         : TPCANStatus{0xFFFFFFFFu};
  if (r == kPcanErrOk) {
    Log(FLogId, tag + " PCAN_RECEIVE_EVENT set");
  } else {
    // The reader then runs on its wait time-out alone.
    SetErrorMessage("Set PCAN_RECEIVE_EVENT failed: (" + std::to_string(r) + ")=" + TPCANBasic::GetErrorText(r));
    LogError(FLogId, tag + " " + ErrorMessage());
  }
}

// Reads the setting first and writes 1 only when it differs; a failed read or a failed write
// throws.
void TCorvaItem::SetAutoBusOff() {
  uint32_t value = 0;
  TPCANStatus r = TPCANBasic::GetValue(FChannel, kPcanBusOffAutoReset, value);
  if (r == kPcanErrOk) {
    if (value != 1) {
      r = TPCANBasic::SetValue(FChannel, kPcanBusOffAutoReset, uint32_t{1});
      if (r == kPcanErrOk) Log(FLogId, "TCorvaItem PCAN_BUSOFF_AUTORESET set");
    } else {
      Log(FLogId, "TCorvaItem PCAN_BUSOFF_AUTORESET already set");
    }
  }
  if (r != kPcanErrOk) {
    SetErrorMessage("SetAutoBusOff failed: (" + std::to_string(r) + ")=" + TPCANBasic::GetErrorText(r));
    LogError(FLogId, "TCorvaItem." + ErrorMessage());
    throw EQX_Exception("Configuring CAN device failed: " + ErrorMessage());
  }
}

// Any failure throws, which ends creation or reinitialization.
void TCorvaItem::ClearBuffer() {
  const TPCANStatus r = TPCANBasic::Reset(FChannel);
  if (r == kPcanErrOk) {
    Log(FLogId, "TCorvaItem PCAN buffer cleared");
    return;
  }
  SetErrorMessage("Clearing PCAN buffer failed: (" + std::to_string(r) + ")=" + TPCANBasic::GetErrorText(r));
  LogError(FLogId, "TCorvaItem " + ErrorMessage());
  throw EQX_Exception(ErrorMessage());
}

// The reader is stopped first, so it no longer borrows entries while the list is cleared and the
// channel is uninitialized.
TCorvaItem::~TCorvaItem() {
  Log(FLogId, "TCorvaItem.Destroy");
  StopThread();
  {
    std::lock_guard<std::mutex> lock(FListLock);
    FList.clear();
  }
  if (FCANinitialized && TPCANBasic::DLLisLoaded()) {
    try {
      const TPCANStatus r = TPCANBasic::Uninitialize(FChannel);
      if (r != kPcanErrOk) {
        LogError(FLogId, "TCorvaItem.Destroy: Uninitializing CAN device failed: " + TPCANBasic::GetErrorText(r));
      } else {
        FCANinitialized = false;
        Log(FLogId, "TCorvaItem.Destroy: CANDevice Uninitialized");
      }
    } catch (const std::exception& e) {
      LogException(FLogId, "TCorvaItem.Destroy failed", e);
    }
  }
  // Freed after the library let go of it.
  FCANEvent.reset();
}

// ---- Thread

void TCorvaItem::StartThread(bool retry) {
  {
    std::lock_guard<std::mutex> lock(FListLock);
    FStopping = false;
  }
  // The thread starts running inside this constructor; it is stored in FThread only afterwards,
  // under FThreadLock.
  auto t = std::make_unique<TCanThread>(this, retry);
  std::lock_guard<std::mutex> lock(FThreadLock);
  FThread = std::move(t);
}

// Stops and joins the reader. The threads are taken out under FThreadLock but joined after the
// lock is released, because the reader itself takes that lock in RunReaderEndHook. Setting
// FStopping and the event wakes the reader from Pause and from its event wait, so the join does
// not sit out a full time-out.
void TCorvaItem::StopThread() {
  std::unique_ptr<TCanThread> t;
  std::vector<std::unique_ptr<TCanThread>> ended;
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    t.swap(FThread);
    ended.swap(FEndedThreads);
  }
  ended.clear();  // joins those that had ended
  if (!t) return;
  Log(FLogId, "TCorvaItem.Destroy - terminate CAN-Thread");
  t->Terminate();
  {
    std::lock_guard<std::mutex> lock(FListLock);
    FStopping = true;
  }
  FListChanged.notify_all();
  if (FCANEvent) FCANEvent->set();
  t.reset();  // joins
}

void TCorvaItem::SetReaderEndHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(FThreadLock);
  FReaderEndHook = std::move(hook);
}

// The hook is copied under the lock and run outside it, so it may call functions that take
// FThreadLock.
void TCorvaItem::RunReaderEndHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    hook = FReaderEndHook;
  }
  if (hook) hook();
}

// A reader that has set its flag but not yet returned already counts as terminated.
bool TCorvaItem::IsThreadTerminated() {
  std::lock_guard<std::mutex> lock(FThreadLock);
  return !FThread || FThread->Terminated();
}

uint32_t TCorvaItem::ThreadId() const {
  std::lock_guard<std::mutex> lock(FThreadLock);
  return FThread ? FThread->ThreadId() : 0;
}

// Execute starts at once on the new thread and uses FOwner and FRetry, so both are set before the
// thread is created.
TCanThread::TCanThread(TCorvaItem* aOwner, bool aRetry) : FOwner(aOwner), FRetry(aRetry) {
  FThread = std::thread([this] { Execute(); });
}

// Joins the thread, so destroying the object waits until Execute has returned.
TCanThread::~TCanThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

void TCanThread::Terminate() { FTerminated = true; }

// The reader loop: each pass drains the adapter's queue through ReadCANFrames, then waits for the
// receive event or the time-out. A result of -1 runs the end hook and ends the loop.
void TCanThread::Execute() {
  const int logId = FOwner->FLogId;
  // Lets ReaderEnds, called from inside ReadCANFrames on this thread, terminate this reader.
  tReader = this;
  // A retry that meets the same error at once says nothing: the channel is
  // tried once a second for as long as the bus is off or the adapter away.
  std::optional<TLogHold> hold;
  // On a retry, log lines are held until a pass shows whether the same failure came back. They are
  // released as soon as a pass differs, and dropped at the end when it was the same failure.
  if (FRetry) hold.emplace();
  bool repeated = false;
  try {
    platform::SetCurrentThreadName("CanThread");
    FThreadId = platform::CurrentThreadId();
    Log(logId, "TCanThread started, Self=" + IntToHex(FThreadId.load(), 8));
    while (!FTerminated.load()) {
      const int count = FOwner->ReadCANFrames();
      if (hold && hold->Holding()) {
        // Counted as repeated only when this pass failed and ReaderEnds found the same status as
        // before.
        repeated = count == -1 && FOwner->FRepeatedEnd.load();
        if (!repeated) hold->Release();
      }
      if (count == -1) {
        FOwner->RunReaderEndHook();
        LogError(logId, "TCanThread.Execute read failed -> Terminate");
        FTerminated = true;
        break;
      }
      // A terminated reader skips the wait and leaves the loop at once.
      if (!FTerminated.load()) FOwner->WaitCanEvent();
    }
    Log(logId, "TCanThread terminated, Self=" + IntToHex(FThreadId.load(), 8));
  } catch (const std::exception& e) {
    LogException(logId, "TCanThread.Execute failed", e);
    FTerminated = true;
  } catch (...) {
    FTerminated = true;
  }
  // Also written when the loop was ended by a Terminate from StopThread.
  LogError(logId + 1, "############################## TERMINATED ##############################");
  if (hold && repeated) hold->Drop();
  hold.reset();
  // Set after the loop and its logging, so RestartReader may join this thread without waiting on
  // it for long.
  FFinished = true;
  {
    // Wakes WaitForReader: no further pass will come.
    std::lock_guard<std::mutex> lock(FOwner->FListLock);
  }
  // Taking the lock before this notify orders the wake-up after any waiter that has just checked
  // its predicate under FListLock.
  FOwner->FListChanged.notify_all();
}

// ---- The reader down and up again

void TCorvaItem::ReaderEnds(TPCANStatus status, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(FListLock);
    FEndText = text;
    for (auto& e : FList)
      if (e->ReceivedTick != 0) {
        e->ReopenWanted = true;
        ++e->Outages;
        e->NothingQueued = false;
      }
  }
  // The same error again before the reader read well once: a retry that
  // found the channel as it was.
  const bool repeated = FReaderDown.load() && FEndStatus.load() == status;
  FRepeatedEnd = repeated;
  FEndStatus = status;
  FRestartTick = GetTicks();
  // Example: two failed retries in a row with the same status count as one outage in FOutages.
  if (!repeated) ++FOutages;
  FReaderDown = true;
  if (TCanThread* t = tReader) t->Terminate();
}

// Down either through a recorded read error or because no reader thread runs.
bool TCorvaItem::ReaderDown() { return FReaderDown.load() || IsThreadTerminated(); }

std::string TCorvaItem::EndText() const {
  std::lock_guard<std::mutex> lock(FListLock);
  return FEndText;
}

// Tries a restart at most once per kRestartIntervalMs, and only while no reader runs. FRetryLines
// holds what the last try logged; it is cleared for each new outage, so the first try of an outage
// is written, and later tries that log the same lines are dropped.
void TCorvaItem::RetryLocked() {
  if (!IsThreadTerminated()) return;
  const uint32_t now = GetTicks();
  if (TicksBetween(FRestartTick.load(), now) < kRestartIntervalMs) return;
  FRestartTick = now;
  if (FRetriedOutage != FOutages.load()) {
    FRetriedOutage = FOutages.load();
    FRetryLines.clear();
  }
  // A try that says what the one before it said writes nothing.
  TLogHold hold;
  Log(FLogId, "TCorvaItem.RestartReader after " + Hex8(FEndStatus.load()) + ": " + EndText());
  if (!RestartReader(true)) Log(FLogId, "TCorvaItem.RestartReader failed: " + ErrorMessage());
  if (!hold.Holding()) return;
  std::string said = hold.Text();
  if (said == FRetryLines)
    hold.Drop();
  else
    FRetryLines = std::move(said);
}

// Returns true when a reader runs or was started. Ended threads that have finished are joined
// outside the lock, while those still leaving Execute stay in FEndedThreads for a later call or
// for StopThread. The channel is reinitialized only when the reader is down with a status that has
// bits outside the bus-state bits; a bus state alone needs only a new reader.
bool TCorvaItem::RestartReader(bool retry) {
  std::vector<std::unique_ptr<TCanThread>> left;
  {
    std::lock_guard<std::mutex> lock(FThreadLock);
    if (FThread && !FThread->Terminated()) return true;
    // One that is still leaving its thread is joined later, not waited for.
    if (FThread) FEndedThreads.push_back(std::move(FThread));
    auto gone = std::stable_partition(FEndedThreads.begin(), FEndedThreads.end(),
                                      [](const auto& t) { return !t->Finished(); });
    std::move(gone, FEndedThreads.end(), std::back_inserter(left));
    FEndedThreads.erase(gone, FEndedThreads.end());
  }
  left.clear();  // joins those that have left
  const TPCANStatus end = FEndStatus.load();
  if (FReaderDown.load() && (end & ~kPcanBusStateBits) != 0 && !InitializeAgain()) return false;
  {
    // The one-second watch starts again with the reader.
    std::lock_guard<std::mutex> lock(FListLock);
    // The silence watch of every opened entry restarts from now; 0 is avoided because it means not
    // opened.
    const uint32_t now = std::max<uint32_t>(GetTicks(), 1);
    for (auto& e : FList)
      if (e->ReceivedTick != 0) {
        e->ReceivedTick = now;
        e->noData = false;
      }
  }
  StartThread(retry);
  return true;
}

// The adapter lost the channel (pulled and put back): set it up as at
// creation, and the filters of every registered device.
bool TCorvaItem::InitializeAgain() {
  Log(FLogId, "TCorvaItem.RestartReader: initialize CAN device again");
  // The channel is released first, so the forced Initialize starts from scratch.
  if (FCANinitialized) TPCANBasic::Uninitialize(FChannel);
  FCANinitialized = false;
  try {
    InitializeChannel("TCorvaItem.RestartReader", true);
  } catch (const std::exception&) {
    return false;  // logged; tried again in a second
  }
  std::vector<std::shared_ptr<TCorvaInfo>> entries;
  {
    std::lock_guard<std::mutex> lock(FListLock);
    entries = FList;
  }
  // The devices stay: registering and leaving wait for the holder's lock.
  bool ok = true;
  // ConfigureFilter is called before ok is tested, so every entry is configured even after one has
  // failed; the result is false if any filter failed.
  for (auto& e : entries) ok = ConfigureFilter(*e, e->FDevice) && ok;
  return ok;
}

// Returns true when the event fired or FTimeout ms passed; returns false without an event or on a
// wait error.
bool TCorvaItem::WaitCanEvent() {
  if (!FCANEvent) return false;
  int err = 0;
  switch (FCANEvent->wait(FTimeout.load(), err)) {
    case platform::WaitResult::Signaled:
    case platform::WaitResult::Timeout:
      return true;
    case platform::WaitResult::Error:
      break;
  }
  SetErrorMessage("TCorvaItem.WaitCanEvent failed: (" + std::to_string(err) + ")=" + platform::SystemErrorText(err));
  LogError(FLogId, ErrorMessage());
  // Without a usable event the reader still paces itself.
  Pause(kReaderPauseMs);
  return false;
}

// Sleeps up to ms on FListChanged, but returns early on a stop or when WaitForReader has asked for
// more passes than the reader has done.
void TCorvaItem::Pause(uint32_t ms) {
  std::unique_lock<std::mutex> lock(FListLock);
  FListChanged.wait_for(lock, std::chrono::milliseconds(ms),
                        [this] { return FStopping || FReaderPasses < FPassesWanted; });
}

// Returns once the reader has completed two more passes, or has stopped or finished, and after 5
// seconds at most.
void TCorvaItem::WaitForReader(uint32_t ms) {
  platform::clock().sleepMs(ms);
  std::unique_lock<std::mutex> lock(FListLock);
  // Two passes: the second begins after this point, so it reads every frame
  // the adapter had by then. They are asked for now, not left to the
  // reader's pace (its pause, and its wait for the adapter's event on a
  // quiet bus).
  const uint64_t start = FReaderPasses;
  // max keeps a larger request made by a concurrent caller.
  FPassesWanted = std::max(FPassesWanted, start + 2);
  lock.unlock();
  FListChanged.notify_all();
  // Ends the reader's event wait, so the passes begin without waiting for its time-out.
  if (FCANEvent) FCANEvent->set();
  lock.lock();
  FListChanged.wait_for(lock, std::chrono::seconds(5), [&] {
    if (FStopping || FReaderPasses >= start + 2) return true;
    // FThreadLock is taken inside FListLock here; StopThread and RestartReader do not hold
    // FThreadLock while they take FListLock.
    std::lock_guard<std::mutex> tl(FThreadLock);
    return !FThread || FThread->Finished();
  });
}

// ---- Error message and list

void TCorvaItem::SetErrorMessage(const std::string& text) {
  // Guarded by FListLock, so it must not be called with that lock held; WriteCANFrames writes
  // FErrorMessage directly for that reason.
  std::lock_guard<std::mutex> lock(FListLock);
  FErrorMessage = text;
}

std::string TCorvaItem::ErrorMessage() const {
  std::lock_guard<std::mutex> lock(FListLock);
  return FErrorMessage;
}

int TCorvaItem::DeviceCount() {
  std::lock_guard<std::mutex> lock(FListLock);
  return static_cast<int>(FList.size());
}

// The caller holds FListLock. Returns the first entry with that Id, or null.
std::shared_ptr<TCorvaInfo> TCorvaItem::FindLocked(int aIndex) {
  for (auto& e : FList)
    if (e->Id == aIndex) return e;
  return nullptr;
}

// A device counts as connected when an entry has the same node and channel, whatever its ids are.
bool TCorvaItem::IsAlreadyConnected(const TQX_CANDeviceItem* device) {
  std::lock_guard<std::mutex> lock(FListLock);
  for (auto& e : FList)
    if (e->FDevice->Node() == device->Node() && e->FDevice->Channel() == device->Channel()) return true;
  return false;
}

// Copies only the status fields, under the lock; returns false for an unknown index.
bool TCorvaItem::GetInfo(int aIndex, TCorvaInfo& info) {
  std::lock_guard<std::mutex> lock(FListLock);
  auto e = FindLocked(aIndex);
  if (!e) return false;
  info.DataReceived = e->DataReceived;
  info.ReceivedTick = e->ReceivedTick;
  info.noData = e->noData;
  info.ReferenceClockError = e->ReferenceClockError;
  info.Id = e->Id;
  return true;
}

void TCorvaItem::SetReferenceClockError(int aIndex, bool value) {
  std::lock_guard<std::mutex> lock(FListLock);
  if (auto e = FindLocked(aIndex)) e->ReferenceClockError = value;
}

// Lets each of the entry's two ids through as a range of one id. The result reflects only the
// receive id; a failed heartbeat filter is logged and set on the device, but it does not refuse
// the device.
bool TCorvaItem::ConfigureFilter(TCorvaInfo& info, TQX_CANDeviceItem* device) {
  bool first = true;
  bool result = false;
  for (const auto& [id, what] : {std::pair{info.ReceiveID, "Receive-ID="}, std::pair{info.HeartID, "Heartbeat-ID="}}) {
    const TPCANStatus r = TPCANBasic::FilterMessages(FChannel, id, id, FCANReceiveMode);
    if (r == kPcanErrOk) {
      Log(FLogId, std::string("TCorvaItem.Filter configured: ") + what + Hex8(id) + ", " +
                      TPCANBasic::FilterModeToText(FCANReceiveMode));
    } else {
      device->SetSystemError(r, "ConfigureFilter", TPCANBasic::GetErrorText(r));
      LogError(FLogId, "TCorvaItem." + device->ErrorMessage());
    }
    if (first) result = r == kPcanErrOk;
    first = false;
  }
  return result;
}

// Registers a device and returns its entry Id, or -1. A reader that has ended is started again
// first, without the retry hold. On any failure the entry is taken out again, and the call waits
// until the reader has given it back, so the caller can discard the device after -1.
int TCorvaItem::Connect(TQX_CANDeviceItem* device) {
  // Ended by a read error, or stopped by a refused registration; also one
  // that has left its loop but not yet its thread.
  if (IsThreadTerminated() && RestartReader(false))
    Log(FLogId, "TCorvaItem.Connect FThread neu gestarted: " + IntToHex(ThreadId(), 8));
  Log(FLogId, "TCorvaItem.Connect device=" + device->CANName());
  if (IsAlreadyConnected(device)) {
    LogError(FLogId, "TCorvaItem.Connect failed: already connected");
    return -1;
  }
  auto info = std::make_shared<TCorvaInfo>();
  info->FDevice = device;
  info->LogId = device->LogId();
  info->CmdID = device->CANCmdID();
  info->ReceiveID = device->CANReceiveID();
  info->HeartID = device->CANHeartID();
  Log(FLogId, "TCorvaInfo.Created device=" + device->CANName() + ", Self=" + IntToHex(
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.get())), 8));
  {
    // In the list before the filters let its frames through, so none of them
    // finds no entry; taken out again when the registration fails.
    std::lock_guard<std::mutex> lock(FListLock);
    // Ids grow with each registration and are not handed out twice by this object.
    info->Id = FNextId++;
    FList.push_back(info);
  }
  bool ok = ConfigureFilter(*info, device);
  if (ok) {
    const TPCANStatus r = TPCANBasic::GetStatus(FChannel);
    FPCANStatus = r;
    // Bus states are no reason to refuse a device.
    if (r != kPcanErrOk && (r & ~kPcanBusStateBits) != 0) {
      device->SetSystemError(r, "Connect CAN device failed", TPCANBasic::GetErrorText(r));
      SetErrorMessage(device->ErrorMessage());
      Log(FLogId, "TCorvaItem.Connect: " + ErrorMessage());
      ReaderEnds(r, ErrorMessage());
      StopThread();
      Log(FLogId, "TCorvaItem.Connect: Thread terminated");
      ok = false;
    }
  }
  if (ok) return info->Id;
  std::unique_lock<std::mutex> lock(FListLock);
  FList.erase(std::remove(FList.begin(), FList.end(), info), FList.end());
  FListChanged.wait(lock, [&] { return info->Busy == 0; });
  return -1;
}

// Removes the entry, then waits until the reader no longer borrows it; an unknown index is only
// logged.
void TCorvaItem::DisConnect(int aIndex) {
  std::unique_lock<std::mutex> lock(FListLock);
  auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& e) { return e->Id == aIndex; });
  if (it == FList.end()) {
    lock.unlock();
    LogError(FLogId, "TCorvaItem.DisConnect: info(" + std::to_string(aIndex) + ") not found");
    return;
  }
  auto info = *it;
  FList.erase(it);
  // The reader may be inside the device right now; it must be out before the
  // device can go. The reader never calls DisConnect, so this cannot wait on
  // itself.
  FListChanged.wait(lock, [&] { return info->Busy == 0; });
  lock.unlock();
  Log(FLogId, "TCorvaItem.DisConnect(" + std::to_string(aIndex) + ")");
}

// A non-zero ReceivedTick marks the entry as opened; from then on it is watched for silence and
// marked by ReaderEnds.
void TCorvaItem::SetPortOpened(int aIndex) {
  std::unique_lock<std::mutex> lock(FListLock);
  auto e = FindLocked(aIndex);
  if (e) {
    e->ReceivedTick = GetTicks();
    if (e->ReceivedTick == 0) e->ReceivedTick = 1;  // 0 means "not yet"
  }
  lock.unlock();
  if (e)
    Log(FLogId, "TCorvaItem.SetPortOpened(" + std::to_string(aIndex) + ")");
  else
    LogError(FLogId, "TCorvaItem.SetPortOpened: info(" + std::to_string(aIndex) + ") not found");
}

// ---- Writing

bool TCorvaItem::WriteCANFrames(const std::string& data, int aIndex) {
  // Sends data in pieces of at most kPcanMaxDataLength bytes under the entry's command id. With
  // 8-byte pieces, 19 bytes go out as 8, 8 and 3. Empty data sends nothing and returns true.
  uint32_t cmdId = 0;
  TQX_CANDeviceItem* device = nullptr;
  {
    std::lock_guard<std::mutex> lock(FListLock);
    auto e = FindLocked(aIndex);
    if (e) {
      cmdId = e->CmdID;
      device = e->FDevice;
    } else {
      // FListLock is already held here, so the field is written directly.
      FErrorMessage = "Internal error: info(" + std::to_string(aIndex) + ") not found";
    }
  }
  if (!device) {
    LogError(FLogId, "TCorvaItem.WriteCANFrames: " + ErrorMessage());
    return false;
  }
  if (IsThreadTerminated()) {
    SetErrorMessage("Thread terminated -> no connection");
    LogError(FLogId, "TCorvaItem.WriteCANFrames: " + ErrorMessage());
    return false;
  }
  // data starts with the length byte; the command follows it.
  Log(FLogId, "WriteCANFrames(ID=0x" + Hex8(cmdId) + "): " + RedactedCommandHex(data, 1));
  bool result = true;
  // Serializes the writers, so this function does not interleave the pieces of two commands.
  std::lock_guard<std::mutex> writing(FWriteLock);
  for (size_t pos = 0; pos < data.size(); pos += kPcanMaxDataLength) {
    TPCANMsg msg{};
    msg.ID = cmdId;
    msg.MSGTYPE = FCANCmdType;
    msg.LEN = static_cast<uint8_t>(std::min<size_t>(kPcanMaxDataLength, data.size() - pos));
    for (uint8_t i = 0; i < msg.LEN; ++i) msg.DATA[i] = static_cast<uint8_t>(data[pos + i]);
    const TPCANStatus r = TPCANBasic::Write(FChannel, msg);
    if (r != kPcanErrOk) {
      device->SetSystemError(r, "WriteCANFrames", TPCANBasic::GetErrorText(r));
      LogError(FLogId, "TCorvaItem." + device->ErrorMessage());
      result = false;  // the remaining frames still go out
    }
  }
  return result;
}

// ---- Reading

std::shared_ptr<TCorvaInfo> TCorvaItem::Borrow(uint32_t id, bool byHeartbeat) {
  // Each successful Borrow raises Busy and must be paired with GiveBack; Connect and DisConnect
  // wait for Busy to reach 0.
  std::lock_guard<std::mutex> lock(FListLock);
  for (auto& e : FList)
    if ((byHeartbeat ? e->HeartID : e->ReceiveID) == id) {
      ++e->Busy;
      return e;
    }
  return nullptr;
}

std::shared_ptr<TCorvaInfo> TCorvaItem::BorrowFirst() {
  std::lock_guard<std::mutex> lock(FListLock);
  if (FList.empty()) return nullptr;
  // Same pairing rule as Borrow.
  ++FList.front()->Busy;
  return FList.front();
}

void TCorvaItem::GiveBack(const std::shared_ptr<TCorvaInfo>& info) {
  {
    std::lock_guard<std::mutex> lock(FListLock);
    --info->Busy;
  }
  // Wakes Connect and DisConnect, which wait for Busy to drop.
  FListChanged.notify_all();
}

// One reader pass: handles frames until the adapter returns a status other than OK. Returns the
// number of data bytes handled, or -1 on a read error, which ends the reader. An exception is
// logged and returns the count so far, so the reader goes on.
int TCorvaItem::ReadCANFrames() {
  int count = 0;
  try {
    for (;;) {
      TPCANMsg msg{};
      const TPCANStatus status = TPCANBasic::Read(FChannel, msg);
      if (status == kPcanErrOk) {
        FPCANStatus = status;
        // A good read means the reader is up again, so ReaderEnds counts a later error as a new
        // one.
        FReaderDown = false;
        HandleMessage(msg, count);
        continue;
      }
      // A bus-off ends the reader like any read error: the device hears of
      // it, and the next registration starts a reader again once the
      // adapter's automatic reset brought the bus back.
      if ((status & kPcanErrBusOff) != 0 || (status & ~kPcanBusStateBits) != 0) {
        FPCANStatus = status;
        return ReadError(status);
      }
      FReaderDown = false;
      // Every piece the adapter held has been read.
      if ((status & kPcanErrQueueEmpty) != 0) QueueEmptied();
      // Only bus warnings and queue empty: the reader goes on.
      const TPCANStatus busState = status & ~kPcanErrQueueEmpty;
      // Bus states are logged only when they change.
      if (busState != FLastBusState) {
        FLastBusState = busState;
        if (busState != 0) FPCANStatus = status;
        Log(FLogId, "TCorvaItem.ReadCANFrames: bus state " + Hex8(busState) +
                        (busState ? ": " + TPCANBasic::GetErrorText(busState) : std::string()));
      }
      // Whatever the status, or a warning read at every call would hide a
      // silent device.
      MarkSilentEntries();
      {
        std::lock_guard<std::mutex> lock(FListLock);
        // Counted for WaitForReader, which waits for two passes after its own call.
        ++FReaderPasses;
      }
      FListChanged.notify_all();
      // The pause ends early when a stop comes or more passes are asked for.
      Pause(kReaderPauseMs);
      return count;
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TCorvaItem.ReadCANFrames failed", e);
  }
  return count;
}

// Records the error, then marks the reader ended (whoever sees it ended
// finds the error recorded), then logs.
int TCorvaItem::ReadError(TPCANStatus status) {
  // Reports a read error through the first registered device. Its error counter rises; the first
  // error in a row sets the device's system error and ErrorMessage, and later ones are only logged
  // with the count. Without any device, a plain message is set. HandleData resets the counter to 0
  // with the next good frame.
  const std::string text = TPCANBasic::GetErrorText(status);
  auto first = BorrowFirst();
  TQX_CANDeviceItem* d = first ? first->FDevice : nullptr;
  const int count = d ? ++d->FReadCANError : 0;
  if (count == 1) {
    d->SetSystemError(status, "ReadCANFrame", text);
    SetErrorMessage(d->ErrorMessage());
  } else if (!d) {
    SetErrorMessage("ReadCANFrame failed: (" + std::to_string(status) + ")=" + text);
  }
  // Every device reports the first device's error while the reader is down.
  ReaderEnds(status, std::string(d ? "ReadCANFrame" : "ReadCANFrame failed") + ": (" + std::to_string(status) +
                         ")=" + text);
  if (count > 1)
    LogError(FLogId, "ReadCANFrame(" + Hex8(status) + "): " + text + ", ErrorCount=" + std::to_string(count));
  else
    LogError(FLogId, "TCorvaItem." + ErrorMessage());
  if (first) GiveBack(first);
  return -1;
}

// Marks each opened entry that has been silent for longer than kNoDataMs, once; the flag clears
// with its next frame or with a restart. Logs outside the lock, giving the entry's list position
// rather than its Id.
void TCorvaItem::MarkSilentEntries() {
  const uint32_t now = GetTicks();
  std::vector<int> silent;
  {
    std::lock_guard<std::mutex> lock(FListLock);
    for (size_t i = 0; i < FList.size(); ++i) {
      auto& e = FList[i];
      if (e->ReceivedTick != 0 && !e->noData && TicksBetween(e->ReceivedTick, now) > kNoDataMs) {
        e->noData = true;
        silent.push_back(static_cast<int>(i));
      }
    }
  }
  for (int i : silent)
    LogError(FLogId, "TCorvaItem.ReadCANFrames: no data received in last second, Index=" + std::to_string(i));
}

// Routes one frame. Heartbeat ids are looked up first, then receive ids, and an unknown id is
// logged and dropped. Any frame from a known id refreshes its tick and ends its silence. A device
// that was silent while the adapter was missing, or one marked by ReaderEnds, is recovered before
// its data is handled.
void TCorvaItem::HandleMessage(const TPCANMsg& msg, int& count) {
  bool heartbeat = true;
  auto info = Borrow(msg.ID, true);
  if (!info) {
    heartbeat = false;
    info = Borrow(msg.ID, false);
  }
  const uint8_t len = std::min<uint8_t>(msg.LEN, kPcanMaxDataLength);
  const std::string payload(reinterpret_cast<const char*>(msg.DATA), len);
  if (!info) {
    LogError(FLogId, "TCorvaItem.ReadCANFrames: ReceiveID " + Hex8(msg.ID) + " not found, payload=" +
                         AnsiToHex(payload) + ", MSGTYPE=" + IntToHex(msg.MSGTYPE, 2));
    return;
  }
  struct GiveBackOnExit {
    TCorvaItem* self;
    const std::shared_ptr<TCorvaInfo>& info;
    ~GiveBackOnExit() { self->GiveBack(info); }
  } guard{this, info};
  TQX_CANDeviceItem& d = *info->FDevice;
  bool recover = false, nothingQueued = true;
  uint32_t readErrors = 0;
  {
    std::lock_guard<std::mutex> lock(FListLock);
    info->ReceivedTick = GetTicks();
    if (info->ReceivedTick == 0) info->ReceivedTick = 1;
    info->DataReceived = true;
    // The outages are taken and cleared. nothingQueued is true when the queue was seen empty
    // during them, or when there were none.
    readErrors = std::exchange(info->Outages, 0);
    nothingQueued = std::exchange(info->NothingQueued, false) || readErrors == 0;
    recover = (info->noData && d.FPCANmissing.load()) || info->ReopenWanted;
    info->noData = false;
    info->ReopenWanted = false;
  }
  if (recover) {
    Log(FLogId, "TCorvaItem.ReadCANFrames: PCAN reconnected, Index=" + std::to_string(info->Id));
    d.QuitError();
    d.FPCANmissing = false;
    BeginCutWatch(*info, readErrors, nothingQueued);
    d.RecoverFromPCANError();
  }
  // Status messages carry a big-endian status word in data bytes 0-3, which is stored as the
  // channel status.
  if (msg.MSGTYPE & kPcanMessageStatus) {
    const std::string four(reinterpret_cast<const char*>(msg.DATA), 4);
    LogError(FLogId, "TCorvaItem.ReadCANFrames(" + Hex8(msg.ID) + "): Statusmeldung erhalten " + AnsiToHex(four));
    const uint32_t word = uint32_t{msg.DATA[0]} << 24 | uint32_t{msg.DATA[1]} << 16 | uint32_t{msg.DATA[2]} << 8 |
                          uint32_t{msg.DATA[3]};
    Log(FLogId, "TCorvaItem.ReadCANFrames: Status=" + Hex8(word));
    FPCANStatus = word;
    return;
  }
  // Heartbeats only keep the entry alive.
  if (heartbeat) {
    if (d.IsPortOpen() && isLowLevel(d)) Log(FLogId, "TCorvaItem.ReadCANFrames: ignore Heartbeat");
    return;
  }
  // Only frames whose type is exactly extended carry data.
  if (msg.MSGTYPE != kPcanMessageExtended) {
    LogError(FLogId, "TCorvaItem.ReadCANFrames: ignore MsgType=" + std::to_string(msg.MSGTYPE) + " ID=" + Hex8(msg.ID));
    return;
  }
  if (msg.LEN > kPcanMaxDataLength)
    LogError(FLogId, "TCorvaItem.ReadCANFrames(" + Hex8(msg.ID) + "): LEN=" + std::to_string(msg.LEN) +
                         " above 8, data cut to 8 bytes");
  HandleData(*info, msg, count);
}

// Handles one data frame: detects the peer type from the first frames, starts a cut watch that was
// waiting for it, and filters the ColdFire interruption frame, the AllInUse frame and a repeated
// first frame. It then passes the bytes on and records them.
void TCorvaItem::HandleData(TCorvaInfo& info, const TPCANMsg& msg, int& count) {
  TQX_CANDeviceItem& d = *info.FDevice;
  const uint8_t len = std::min<uint8_t>(msg.LEN, kPcanMaxDataLength);
  const std::string data(reinterpret_cast<const char*>(msg.DATA), len);
  if (isLowLevel(d))
    Log(FLogId, "### ReadCANFrame(" + Hex8(msg.ID) + ") LEN=" + std::to_string(len) + ": " +
                    (d.FAnswerSecret.load() && d.PeerType() != ptESP ? std::string(kRedactionMask) : AnsiToHex(data)));
  if (d.PeerType() == ptUnknown) d.CheckPeer(data);
  // BeginCutWatch keeps FCutWatchPending non-zero only while the peer is unknown, so this starts
  // the watch once CheckPeer has found the peer.
  if (info.FCutWatchPending != 0) BeginCutWatch(info, info.FCutWatchPending, info.FCutWatchNothingQueued);
  // Eight zero bytes from a ColdFire peer mean the stream was cut, so partial data and the cut
  // state are dropped.
  if (d.PeerType() == ptColdfire && data == std::string(8, '\0')) {
    Log(FLogId, "TCorvaItem.ReadCANFrames(" + Hex8(msg.ID) + "): Stream interrupted");
    d.ReceiveBuffer().Clear();
    info.FColdfireCut.Reset();
    info.FCutWatchPending = 0;
    return;
  }
  if (data == kCanAllInUse) {
    Log(FLogId, "TCorvaItem.ReadCANFrames(" + Hex8(msg.ID) + "): AllInUse");
    d.SetTooManyUsers();
    LogError(FLogId, "TCorvaItem.ReadCANFrames: " + d.ErrorMessage());
    return;
  }
  // Checked only once after the flag is set: a frame equal to the last one before it is skipped.
  if (d.FIgnoreFirstFrame && !d.FLastFrame.empty()) {
    d.FIgnoreFirstFrame = false;
    if (data == d.FLastFrame) {
      Log(FLogId, "TCorvaItem.ReadCANFrames ignore CAN frame: " + AnsiToHex(data));
      return;
    }
    Log(FLogId, "TCorvaItem.ReadCANFrames no ignore, lastFrame=" + AnsiToHex(d.FLastFrame));
  }
  if (d.PeerType() == ptESP)
    DoESPFrame(info, data);
  else
    WriteColdfireData(info, data);
  count += len;
  d.SaveBinaryData(data);
  d.FLastFrame = data;
  // A frame read well resets the count that ReadError uses.
  d.FReadCANError = 0;
}

// On overflow the ring is cleared, losing all unread data, and the new piece is written into the
// empty ring.
void TCorvaItem::WriteReceiveRing(TCorvaInfo& info, const std::string& data, const char* who) {
  TCircularBuffer& ring = info.FDevice->ReceiveBuffer();
  if (ring.WriteAnsiString(data)) return;
  info.FDevice->SetError(QX_Err_ReceiveBufferOverflow, std::string(who) + ": Receive buffer overflow, buffer cleared");
  LogError(FLogId, info.FDevice->ErrorMessage());
  ring.Clear();
  ring.WriteAnsiString(data);
}

// ---- Frames across an outage

void TCorvaItem::WriteColdfireData(TCorvaInfo& info, const std::string& data) {
  if (info.FColdfireCut.Active())
    ApplyColdfireCut(info, info.FColdfireCut.Piece(data));
  else
    WriteReceiveRing(info, data, "TCorvaItem.ReadCANFrames");
}

// Starts a watch over frames that an outage may have cut; while the peer is unknown, it is only
// noted. A ColdFire watch starts when there were outages, one is already running, or the ring
// holds an unfinished frame, and it counts at least one outage. An ESP watch takes over the
// partial data of the frame parser.
void TCorvaItem::BeginCutWatch(TCorvaInfo& info, uint32_t readErrors, bool nothingQueued) {
  // After a silence the reader had read everything before it: only a frame
  // left unfinished can have been cut.
  const TQX_PeerType peer = info.FDevice->PeerType();
  info.FCutWatchPending = peer == ptUnknown ? readErrors : 0;
  info.FCutWatchNothingQueued = nothingQueued;
  if (peer == ptColdfire) {
    const std::string unfinished = info.FDevice->ReceiveBuffer().UnfinishedFrame();
    if (readErrors != 0 || info.FColdfireCut.Active() || !unfinished.empty())
      info.FColdfireCut.Begin(unfinished, std::max<uint32_t>(readErrors, 1), nothingQueued);
  } else if (peer == ptESP) {
    if (readErrors != 0 || info.FEspCut.Active() || !info.FremainingData.empty())
      info.FEspCut.Begin(std::exchange(info.FremainingData, {}), nothingQueued);
  }
}

void TCorvaItem::ApplyColdfireCut(TCorvaInfo& info, const TColdfireCutStep& step) {
  TCircularBuffer& ring = info.FDevice->ReceiveBuffer();
  logCutStep(FLogId, step.Cut, step.Unplaced, step.Unproven);
  if (step.DropRingFrame) ring.DropUnfinishedFrame();
  std::string_view bytes = step.Bytes;
  // A ring cleared meanwhile lost the frame's start: its rest goes too.
  if (step.RingFrameRest != 0 && ring.UnfinishedFrame() != step.RingFrame) bytes.remove_prefix(step.RingFrameRest);
  if (!bytes.empty()) WriteReceiveRing(info, std::string(bytes), "TCorvaItem.ReadCANFrames");
}

// Whole frames from the watch are parsed first, then the rest, which ParseESPFrame keeps as
// partial data.
void TCorvaItem::ApplyEspCut(TCorvaInfo& info, const TEspCutStep& step) {
  logCutStep(FLogId, step.Cut, step.Unplaced, 0);
  for (const std::string& frame : step.Frames) ParseESPFrame(info, frame);
  if (!step.Rest.empty()) ParseESPFrame(info, step.Rest);
}

// Called when the adapter's queue is empty. Entries with outages note that, and every active cut
// watch gets its queue-empty step; the entries are borrowed under the lock and handled outside it.
void TCorvaItem::QueueEmptied() {
  std::vector<std::shared_ptr<TCorvaInfo>> watched;
  {
    std::lock_guard<std::mutex> lock(FListLock);
    for (auto& e : FList) {
      if (e->Outages != 0) e->NothingQueued = true;
      if (e->FColdfireCut.Active() || e->FEspCut.Active()) {
        ++e->Busy;
        watched.push_back(e);
      }
    }
  }
  for (auto& e : watched) {
    if (e->FColdfireCut.Active()) ApplyColdfireCut(*e, e->FColdfireCut.QueueEmpty());
    if (e->FEspCut.Active()) ApplyEspCut(*e, e->FEspCut.QueueEmpty());
    GiveBack(e);
  }
}

// ---- ESP frames on CAN

void TCorvaItem::DoESPFrame(TCorvaInfo& info, const std::string& data) {
  if (!info.FEspCut.Active()) {
    ParseESPFrame(info, data);
    return;
  }
  ApplyEspCut(info, info.FEspCut.Piece(data));
}

// Appends data to the entry's partial bytes and resynchronizes on the magic: bytes before a magic
// are dropped, and a magic with a value count above kEspMaxValueCount is skipped. A complete frame
// is logged and sorted; an incomplete one waits in FremainingData for the next piece.
void TCorvaItem::ParseESPFrame(TCorvaInfo& info, const std::string& data) {
  TQX_CANDeviceItem& d = *info.FDevice;
  std::string buffer = info.FremainingData + data;
  info.FremainingData.clear();
  const std::string magic(kEspMagic);
  for (;;) {
    // A header needs 16 bytes; fewer wait for the next piece (also right
    // after a resync, so the value count is never read past the end).
    if (buffer.size() < kEspHeaderSize) {
      info.FremainingData = buffer;
      return;
    }
    const bool magicFirst = buffer.compare(0, magic.size(), magic) == 0;
    const uint8_t valueCount = static_cast<uint8_t>(buffer[5]);
    if (magicFirst && valueCount <= kEspMaxValueCount) break;
    size_t from = 0;
    if (magicFirst) {
      // A magic with an impossible value count: look from the next byte on,
      // or the same magic is found again.
      LogError(FLogId, "TCorvaItem.DoESPFrame: TransmitReport ValueCount=" + std::to_string(valueCount) +
                           " above " + std::to_string(kEspMaxValueCount));
      from = 1;
    } else {
      const std::string found = buffer.substr(0, 4);
      LogError(FLogId, "TCorvaItem.DoESPFrame: TransmitReport Magic missing found=" + AnsiToHexAnsi(found) + "=0x" +
                           AnsiToHex(found) + " expected=" + magic);
      LogError(FLogId, "TCorvaItem.DoESPFrame: rawAnsi=" + AnsiToHex(buffer));
    }
    // After a refused magic the search starts at the next byte; otherwise it starts at the
    // beginning.
    const size_t p = buffer.find(magic, from);
    if (p == std::string::npos) {
      LogError(FLogId, "TCorvaItem.DoESPFrame: TransmitReport no Magic found");
      Log(d.LogId() + 1, AnsiToHex(buffer));
      // A magic cut by the end of the piece is kept for the next one.
      for (size_t k = std::min(buffer.size() - from, magic.size() - 1); k > 0; --k)
        if (buffer.compare(buffer.size() - k, k, magic, 0, k) == 0) {
          // Example: a piece that ends in the first two bytes of the magic keeps those two bytes.
          info.FremainingData = buffer.substr(buffer.size() - k);
          break;
        }
      return;
    }
    LogError(FLogId, "TCorvaItem.DoESPFrame: TransmitReport Magic on pos=" + std::to_string(p + 1) + " -> delete first " +
                         std::to_string(p) + " bytes");
    buffer.erase(0, p);
  }
  TESPFrame frame;
  // The frame size follows from the value count: kEspHeaderSize plus kEspValueSize for each value.
  const size_t size = kEspHeaderSize + kEspValueSize * static_cast<uint8_t>(buffer[5]);
  if (buffer.size() < size || !ESPFrameFromAnsi(frame, buffer, false)) {
    info.FremainingData = buffer;
    return;
  }
  // Bytes after the frame are dropped: the device sends every frame in whole
  // 8-byte pieces.
  const bool secret = d.FAnswerSecret.load() && IsFrameQorV(frame);
  Log(FLogId, "### Transmit-Report: " + EspFrameLogText(frame, d.FlagVersion() != 0, secret));
  SortESPFrame(info, frame);
}

// Takes the 32-bit hard feature word from the answer and ends the pending read.
void TCorvaItem::TakeHardFeature(TCorvaInfo& info, const TESPFrame& frame) {
  TQX_CANDeviceItem& d = *info.FDevice;
  uint32_t word = 0;
  if (EspHardFeatureWord(frame, word)) {
    Log(FLogId, "TCorvaItem.DoESPFrame HardFeature Received 0x" + Hex8(word));
    d.SetHardFeature32(word);
    d.FReadHardFeatureRequested = false;
  } else {
    // Too short to hold the word: it stays unknown and the read pending.
    LogError(FLogId, "TCorvaItem.DoESPFrame HardFeature answer too short: " + AnsiToHex(ESPFramePayloadText(frame)));
  }
}

// Sorts a decoded ESP frame: tool answers go to the tools buffer, device data goes to the receive
// ring, and a few frames act on the device. Q and V frames go to the tools, except a Q on firmware
// before 109 while a hard feature read waits and Opt7019 is set. NVS frames other than id B go to
// the tools only while no such read waits.
void TCorvaItem::SortESPFrame(TCorvaInfo& info, const TESPFrame& frame) {
  TQX_CANDeviceItem& d = *info.FDevice;
  const bool requested = d.FReadHardFeatureRequested.load();
  const bool old = d.FirmwareVersionNumber() < 109;
  bool tools = false;
  if (IsFrameQorV(frame)) {
    tools = !(IsFrameQ(frame) && old && requested && d.Opt7019());
    if (!tools) Log(FLogId, "response to readHardFeature");
  } else if (IsNVSFrame(frame) && ESPFrameNVSId(frame) != kEspNvsIdB && !requested) {
    tools = true;
  }
  const bool secret = d.FAnswerSecret.load() && tools;
  if (!tools) {
    if (IsFrameTilde(frame)) {
      if (isLowLevel(d)) Log(FLogId, "Debug" + ESPFrameValuesText(frame));
      Log(d.LogId() + 2, ESPFrameText(frame, d.FlagVersion() != 0));
    } else if (IsStatusFrameFF(frame)) {
      // An FF status frame clears the receive ring and marks its data as ignored.
      d.ReceiveBuffer().Clear();
      Log(FLogId, "TCorvaItem.DoESPFrame TransmitReport BufferCleared ###");
      d.ReceiveBuffer().SetReceivedDataIgnored();
    } else {
      const int user = ESPFrameUserID(frame);
      // User ids above 4 are logged and not applied.
      if (user <= 4) {
        if (d.UserID() != user) {
          Log(FLogId, "### TCorvaItem.DoESPFrame: CF-UserID=" + std::to_string(user));
          d.SetCFUserID(static_cast<uint8_t>(user));
        }
      } else {
        Log(FLogId, "### TCorvaItem.DoESPFrame: TransmitReport invalid userId=0x" + IntToHex(static_cast<uint32_t>(user), 2));
      }
    }
  }
  Log(d.LogId() + 1, EspFrameLogLine(frame, secret));
  if (tools) {
    // With Opt7019 clear, the Q answer to the pending read lands here and only sets the hard
    // feature.
    if (IsFrameQ(frame) && old && requested) {
      TakeHardFeature(info, frame);
      return;
    }
    d.ToolsBuffer().WriteAnsiString(ESPFramePayloadText(frame));
    // The secret flag covers one tools answer.
    d.FAnswerSecret = false;
    return;
  }
  if (IsStatusFrameFF(frame) || IsFrameTilde(frame)) return;
  if (IsNVSFrameI5(frame)) {
    TakeHardFeature(info, frame);
    // With Opt7019 set, the I5 frame also goes into the receive ring.
    if (!d.Opt7019()) return;
  }
  WriteReceiveRing(info, ESPFrameToAnsi(frame), "TCorvaItem.DoESPFrame");
}
