/*
 * Serves one USB device path: one TQX_UsbThread opens the device handle once and carries the
 * commands of every TQX_UsbDevice object sharing that path, queued in FCmdList and written one at
 * a time, with a user switch when the sending object changes. Either a background thread runs
 * Execute (send the next command, read ESP or CDC data, run the cycle hook) or, in tools mode
 * (created suspended), the caller drives Read and Write. Objects sit in FNewDevices or in the slot
 * table FDevices (indices 1 to 4); FDeviceCount counts them, and removing the owner hands FOwner
 * to another object. FLockObj (recursive) guards lists, owner, queue and handle; FErrorLock guards
 * only the error message. TQX_UsbThreadList keeps weak references to all threads and hands an
 * existing thread to a multi-user object of the same path, or creates one.
 */
#include "transports/usb/usb_thread.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/text_utils.h"
#include "platform/thread.h"
#include "transports/usb/usb_device.h"

// ---- Creation and end ----------------------------------------------------------------

TQX_UsbThread::TQX_UsbThread(TQX_UsbDevice* aOwner, bool CreateSuspended)
    : FLogId(aOwner->LogId()),
      FDevicePath(aOwner->DevicePath()),
      FOwner(aOwner),
      FNewDevices{aOwner},
      FLastCmdDevice(aOwner),
      FToolsMode(CreateSuspended),
      FCycleHook(aOwner->PortCycleHook()) {
  Log(FLogId, std::string("TQX_UsbThread created, CreateSuspended=") + BoolText(CreateSuspended) + ", FOwner " +
                  aOwner->ToString());
  // Consecutive timeouts allowed: 5 for a CDC peer, 30 for an ESP peer, and 30 times that with a
  // context tool, e.g. an ESP tool gets 30 * 30 = 900.
  FTimeoutCountLimit = aOwner->PeerType() == ptESP ? 30 : 5;
  if (aOwner->ContextTool()) FTimeoutCountLimit *= 30;

  bool opened = false;
  {
    // The open, its error handling and the clearing of leftover data happen under one lock, so no
    // other call sees a half-opened handle.
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    platform::IoError err;
    if (!FDevHandle.open(FDevicePath, err)) {
      FOpenFail = err.fail;
      aOwner->SetSystemError(static_cast<uint32_t>(err.errnoValue),
                             "Error open Q+X device \"" + aOwner->PortDisplayName() + "\"",
                             platform::SystemErrorText(err.errnoValue));
      // Only the first failed open writes the error line; later failures still set FOpenFail and
      // the owner's system error.
      if (!FSuppressErrorOpen) {
        FSuppressErrorOpen = true;
        std::string line = "TQX_UsbThread.Open_Windows " + aOwner->ErrorMessage();
        // The usual cause on Linux; the error text itself stays the system's.
        if (err.fail == platform::IoFail::AccessDenied) line += " (are the udev rules installed?)";
        LogError(FLogId, line);
      }
    } else if (!aOwner->SetBufferSize(FDevHandle) || !aOwner->SetTimeouts(FDevHandle)) {
      // A handle that opened but could not take its buffer size or timeouts is closed again and
      // counts as a failed open; no system error is set here.
      FOpenFail = platform::IoFail::Other;
      FDevHandle.close();
    } else {
      aOwner->QuitError();
      opened = true;
    }
    // Leftover received data is dropped whatever the open's outcome.
    FremainingData.clear();
  }
  // A failed open leaves a thread object that never runs: no device list, FDeviceCount not set to
  // 1, FTerminated true, so Read and Write return false at once.
  if (!opened) {
    LogError(FLogId, "TQX_UsbThread.Create open failed -> terminate");
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    FNewDevices.clear();
    FTerminated = true;
    return;
  }
  Log(FLogId, "TQX_UsbThread.OpenUSB ok");
  // The owner, already in FNewDevices from the initializer, is the single device counted.
  FDeviceCount = 1;
  // In tools mode no thread is started: the caller's Read and Write do the work of Execute.
  if (!CreateSuspended) FThread = std::thread([this] { Execute(); });
}

TQX_UsbThread::~TQX_UsbThread() {
  // Unlike Terminate, closes the handle too, but only after the join, once the port thread no
  // longer uses it.
  Log(FLogId, "TQX_UsbThread.Destroy");
  FTerminated = true;
  FDevHandle.interrupt();
  Join();
  FDevHandle.close();
}

void TQX_UsbThread::Execute() {
  platform::SetCurrentThreadName("QX_UsbThread");
  Log(FLogId, "TQX_UsbThread.Execute started");
  try {
    // Each pass sends at most one queued command, then reads once; FTerminated is checked before
    // the read so a send that ended the thread reads nothing more.
    while (!FTerminated.load()) {
      SendNextCommand();
      if (FTerminated.load()) break;
      if (IsEsp())
        ReadESP();
      else
        ReadCDCBlock();
      if (FCycleHook) FCycleHook();
    }
    Log(FLogId, "TQX_UsbThread.Execute terminated");
  } catch (const std::exception& e) {
    LogException(FLogId, "TQX_UsbThread.Execute failed", e);
    {
      std::lock_guard<std::mutex> lock(FErrorLock);
      FErrorMessage = e.what();
    }
    // An exception ends the thread through EndThread with kErrException; the unknown-exception
    // branch below leaves FErrorMessage as it was.
    FLastError = kErrException;
    EndThread();
  } catch (...) {
    LogError(FLogId, "TQX_UsbThread.Execute failed: unknown exception");
    FLastError = kErrException;
    EndThread();
  }
}

void TQX_UsbThread::EndThread() {
  // The banner marks the thread ending itself, once.
  if (!FTerminated.exchange(true)) LogError(FLogId + 1, kLogTerminatedText);
}

void TQX_UsbThread::Terminate() {
  // Stops and joins the port thread but leaves the handle open; the destructor closes it.
  FTerminated = true;
  FDevHandle.interrupt();
  Join();
}

void TQX_UsbThread::Join() {
  // Several device objects may end the thread at once; one joins.
  std::lock_guard<std::mutex> lock(FJoinLock);
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    // Never expected: the port thread holds no reference to itself.
    LogError(FLogId, "TQX_UsbThread: not joined on its own thread");
    // join on the calling thread itself would throw std::system_error; detaching lets the thread
    // run to its end on its own.
    FThread.detach();
    return;
  }
  FThread.join();
}

bool TQX_UsbThread::IsEsp() const {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  // Asks the current owner, which RemoveDevice may replace, hence the lock.
  return FOwner->PeerType() == ptESP;
}

std::string TQX_UsbThread::ErrorMessage() const {
  std::lock_guard<std::mutex> lock(FErrorLock);
  return FErrorMessage;
}

bool TQX_UsbThread::IsOwner(const TQX_UsbDevice* aDevice) const {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  // Once FOwnerLeft is set, not even the owner object counts as owner.
  return FOwner == aDevice && !FOwnerLeft;
}

bool TQX_UsbThread::OwnerIsReconnected() const {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  return FDeviceCount > 0 && !FOwnerLeft && FOwner->IsReconnected();
}

int TQX_UsbThread::DeviceCount() const {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  return FDeviceCount;
}

// ---- Logging ------------------------------------------------------------------------

void TQX_UsbThread::LogTo(TQX_UsbDevice* aDevice, const std::string& text, bool error) {
  // FLogId is read once because RemoveDevice may change it meanwhile; a device with a different
  // log id gets the same line in its own log too.
  const int id = FLogId.load();
  error ? LogError(id, text) : Log(id, text);
  if (aDevice && aDevice->LogId() != id) error ? LogError(aDevice->LogId(), text) : Log(aDevice->LogId(), text);
}

void TQX_UsbThread::LogLists() {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  for (int i = 1; i <= 4; ++i)
    Log(FLogId, "TQX_UsbThread.FDevices[" + IntToText(i) + "]=" + (FDevices[i] ? FDevices[i]->ToUserString() : "nil"));
  for (size_t i = 0; i < FNewDevices.size(); ++i)
    Log(FLogId, "TQX_UsbThread.FNewDevices[" + IntToText(i) + "]=" +
                    (FNewDevices[i] ? FNewDevices[i]->ToUserString() : "nil"));
}

// ---- Device objects -------------------------------------------------------------------

void TQX_UsbThread::AddCommand(const std::string& Data, TQX_UsbDevice* aDevice) { QueueCommand({Data, aDevice}); }

void TQX_UsbThread::QueueCommand(const QueuedCommand& c) {
  // Logs before taking the lock; only the first byte is left out of the logged hex.
  Log(c.device->LogId(),
      "QX_UsbThread.AddCommand: " + RedactedCommandHex(c.data, 1) + " (" + c.device->ToUserString() + ")");
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  // A read after a store write wants no answer the device gives before the
  // write, also to a read still queued ahead of it.
  if (c.device->PeerType() == ptESP && c.data.size() > 1) {
    // Tracking of store answers sees the command from its second byte on; data of one byte or less
    // is queued untracked.
    const std::string cmd = c.data.substr(1);
    c.device->StoreAnswers().WriteQueued(cmd);
    // An earlier queued read of the same object that reads the key now written is marked stale;
    // MaySend passes that mark to Claim.
    for (auto& q : FCmdList)
      if (q.device == c.device && q.data.size() > 1 && TStoreAnswers::ReadOfWrittenKey(q.data.substr(1), cmd))
        q.staleRead = true;
  }
  FCmdList.push_back(c);
}

// The object joins unbound, at the end of FNewDevices; the new count is returned.
int TQX_UsbThread::AddDevice(TQX_UsbDevice* aDevice) {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  FNewDevices.push_back(aDevice);
  ++FDeviceCount;
  Log(FLogId, "TQX_UsbThread.AddDevice: Count=" + IntToText(FDeviceCount) + ", NewCount=" +
                  IntToText(FNewDevices.size()) + ", Device=" + aDevice->ToUserString());
  LogLists();
  return FDeviceCount;
}

int TQX_UsbThread::RemoveDevice(TQX_UsbDevice* aDevice) {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  const std::string who = aDevice->ToUserString();
  auto counts = [&] {
    return "DeviceCount=" + IntToText(FDeviceCount) + ", NewCount=" + IntToText(FNewDevices.size()) +
           ", Device=" + who;
  };
  Log(FLogId, "TQX_UsbThread.RemoveDevice(" + who + "): Suche FDevices");
  bool found = false;
  // Every slot holding the object is cleared and counted down, so an object in two slots lowers
  // the count by two.
  for (int i = 1; i <= 4; ++i)
    if (FDevices[i] == aDevice) {
      FDevices[i] = nullptr;
      --FDeviceCount;
      found = true;
      Log(FLogId, "TQX_UsbThread.RemoveDevice(FDevices): " + counts());
    }
  if (!found) {
    Log(FLogId, "TQX_UsbThread.RemoveDevice(" + who + "): Suche FNewDevices");
    // Only when no slot held it: the last matching entry of FNewDevices goes, one count down.
    for (size_t i = FNewDevices.size(); i-- > 0;)
      if (FNewDevices[i] == aDevice) {
        FNewDevices.erase(FNewDevices.begin() + static_cast<std::ptrdiff_t>(i));
        --FDeviceCount;
        found = true;
        Log(FLogId, "TQX_UsbThread.RemoveDevice(FNewDevices): " + counts());
        break;
      }
  }
  // The owner listed nowhere still holds the count the constructor gave it. Example: owner alone
  // in FNewDevices, count 1: it is erased there, count 0, and Close follows below.
  if (!found && aDevice == FOwner && FDeviceCount > 0) {
    --FDeviceCount;
    Log(FLogId, "TQX_UsbThread.RemoveDevice=FOwner: " + counts());
  }
  // Nothing of the object stays behind: its queued commands go, and no
  // answer is routed to it any more.
  const size_t queued = FCmdList.size();
  FCmdList.erase(std::remove_if(FCmdList.begin(), FCmdList.end(),
                                [&](const QueuedCommand& c) {
                                  if (c.device != aDevice) return false;
                                  // A dropped hard feature request no longer counts as outstanding
                                  // for ReadHardFeatureRequested.
                                  if (c.hardFeatureRequest) FHardFeatureRequest.Dropped();
                                  return true;
                                }),
                 FCmdList.end());
  if (FCmdList.size() != queued)
    Log(FLogId, "TQX_UsbThread.RemoveDevice: " + IntToText(queued - FCmdList.size()) +
                    " queued command(s) dropped");
  // With FLastCmdDevice cleared, the next command other than a start switches user before it is
  // written.
  if (FLastCmdDevice == aDevice) FLastCmdDevice = nullptr;
  if (FToolsDataDevice == aDevice) FToolsDataDevice = nullptr;

  if (aDevice == FOwner && FDeviceCount > 0) {
    TQX_UsbDevice* newOwner = nullptr;
    // The loop keeps overwriting newOwner, so the object in the highest occupied slot becomes
    // owner.
    for (int i = 1; i <= 4; ++i)
      if (FDevices[i] && FDevices[i] != aDevice) {
        newOwner = FDevices[i];
        Log(FLogId, "TQX_UsbThread.RemoveDevice: neuer FOwner=" + newOwner->ToUserString());
      }
    // Only unbound objects left: the first of them takes over, so the thread
    // never keeps an owner that is gone.
    if (!newOwner && !FNewDevices.empty()) {
      newOwner = FNewDevices.front();
      Log(FLogId, "TQX_UsbThread.RemoveDevice: neuer FOwner=" + newOwner->ToUserString());
    }
    if (newOwner) {
      FOwner = newOwner;
      // The thread's log follows the new owner.
      FLogId = newOwner->LogId();
      // After the end the port is closed: the objects left wait for the old
      // owner to open it again, none of them takes its place.
      if (FTerminated.load()) {
        FOwnerLeft = true;
        Log(FLogId, "TQX_UsbThread.RemoveDevice: thread ended, no new owner");
      }
    }
  }
  // Close does not stop the thread; it only marks it to end on a timeout.
  if (FDeviceCount == 0) {
    Log(FLogId, "TQX_UsbThread.RemoveDevice: last device -> Close");
    Close();
  }
  LogLists();
  return FDeviceCount;
}

bool TQX_UsbThread::HasDevice(TQX_UsbDevice* aDevice) {
  // The same physical device has the same (stable) path; display names
  // (nicknames) may be shared by two devices.
  const bool result = aDevice->DevicePath() == FDevicePath;
  if (result) {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    // A further object for the same path of a multi-user owner becomes multi-user as well, which
    // GetThread requires before sharing the thread.
    if (FDeviceCount > 0 && FOwner->MultiUSB()) aDevice->SetMultiUSB();
  }
  Log(aDevice->LogId(), "TQX_UsbThread.HasDevice(" + aDevice->ToUserString() + ") " + BoolText(result));
  return result;
}

void TQX_UsbThread::CloseUSB() {
  Log(FLogId, "TQX_UsbThread.CloseUSB");
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  // A closed handle is not an error here: it is logged and nothing is set.
  if (!FDevHandle.isOpen()) {
    Log(FLogId, "TQX_UsbThread.CloseUSB INVALID_HANDLE_VALUE");
    return;
  }
  platform::IoError err;
  if (FDevHandle.close(err)) {
    Log(FLogId, "TQX_UsbThread.CloseUSB Handle closed " + FOwner->PortDisplayName() + ", " + FOwner->ToUserString());
  } else {
    // A failed close is recorded as the owner's system error, with the text from the close call.
    FOwner->SetSystemError(static_cast<uint32_t>(err.errnoValue),
                           "Error close Q+X device \"" + FOwner->PortDisplayName() + "\"", err.text);
    LogError(FLogId, "### " + FOwner->ErrorMessage() + " ###");
  }
}

bool TQX_UsbThread::GetUSBOpened() {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  const bool open = FDevHandle.isOpen();
  if (open) Log(FLogId, "TQX_UsbThread.GetUSBOpened True");
  return open;
}

void TQX_UsbThread::Close() {
  {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    // Closes nothing itself: it logs for every slot object, and sets FTerminateOnTimeout, outside
    // the lock, for the thread to act on.
    for (int i = 1; i <= 4; ++i)
      if (FDevices[i]) Log(FDevices[i]->LogId(), "TQX_UsbThread.Close -> terminate on timeout");
    if (FDeviceCount == 0) Log(FLogId, "TQX_UsbThread.Close -> terminate on timeout");
  }
  FTerminateOnTimeout = true;
}

bool TQX_UsbThread::HasQueuedCommands() {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  return !FCmdList.empty();
}

int TQX_UsbThread::GetPendingCmdsCount() {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  // A command held back for its device's answers waits for the device, not
  // for its turn to be written: whoever waits for the queue to be written
  // (a reset, a stop) does not wait for it.
  return static_cast<int>(std::count_if(FCmdList.begin(), FCmdList.end(),
                                        [](const QueuedCommand& c) { return c.heldSince == 0; }));
}

// The request is framed outside the lock; the framing error text is not checked.
void TQX_UsbThread::RequestHardFeature() {
  Log(FLogId, "QX_UsbThread.RequestHardFeature");
  std::string framed, error;
  UsbFrameCommand(UsbHardFeatureRequest(), framed, error);
  bool tools;
  {
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    // Before the command can go out, so that its answer always finds it.
    FHardFeatureRequest.Requested(FOwner->HardFeatureTimeoutMs());
    // The third field marks the command as the hard feature request, which MaySend, SendQueued and
    // RemoveDevice treat apart.
    QueueCommand({framed, FOwner, true});
    tools = FOwner->ContextTool();
  }
  // In tools mode no thread sends, so the request is written at once; Write takes the lock itself.
  if (tools) Write();
}

bool TQX_UsbThread::ReadHardFeatureRequested() {
  // An ended thread writes nothing more: a request still queued never goes.
  if (FTerminated.load()) FHardFeatureRequest.Dropped();
  return FHardFeatureRequest.Outstanding(FLogId, kHardFeatureTag);
}

void TQX_UsbThread::SetDeviceResetted() {
  Log(FLogId, "TQX_UsbThread.SetDeviceResetted");
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  for (int i = 1; i <= 4; ++i)
    if (FDevices[i]) FDevices[i]->SetDeviceResetted();
  for (auto* d : FNewDevices) d->SetDeviceResetted();
}

bool TQX_UsbThread::ForwardGetDelayNextCmdMs(const TQX_UsbDevice* aDevice, uint32_t& ms) {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  if (FDeviceCount == 0 || FOwner == aDevice) return false;
  // A non-owner object reads and writes the owner's base delay, so all objects of the port share
  // one delay; false for the owner itself or a thread with no devices, leaving the caller its own.
  ms = FOwner->TQX_BaseDevice::GetDelayNextCmdMs();
  return true;
}

bool TQX_UsbThread::ForwardSetDelayNextCmdMs(const TQX_UsbDevice* aDevice, uint32_t ms) {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  if (FDeviceCount == 0 || FOwner == aDevice) return false;
  FOwner->TQX_BaseDevice::SetDelayNextCmdMs(ms);
  return true;
}

bool TQX_UsbThread::ApplyTimeouts(TQX_UsbDevice* aDevice) {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  return aDevice->SetTimeouts(FDevHandle);
}

// ---- Tools mode ------------------------------------------------------------------------

bool TQX_UsbThread::Read() {
  Log(FLogId, "QX_UsbThread.Read");
  try {
    if (IsEsp()) {
      // Up to 20 ESP reads, stopping at the first that returns true or when the thread ends.
      for (int i = 0; i < 20 && !FTerminated.load(); ++i)
        if (ReadESP()) break;
      // A command held back for its device's answers goes once they allow
      // it: in tools mode only reading brings them.
      if (!FTerminated.load() && HasQueuedCommands()) SendNextCommand();
    } else {
      ReadCDCBlock();
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TQX_UsbThread.Read failed", e);
    {
      std::lock_guard<std::mutex> lock(FErrorLock);
      FErrorMessage = e.what();
    }
    FLastError = kErrException;
    EndThread();
  }
  // Only a std::exception is caught here; true while the thread may still be used.
  return !FTerminated.load();
}

bool TQX_UsbThread::Write() {
  try {
    SendNextCommand();
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(FErrorLock);
      FErrorMessage = e.what();
    }
    FLastError = kErrException;
    EndThread();
  }
  return !FTerminated.load();
}

// ---- Sending -----------------------------------------------------------------------------

TQX_UsbThread::SendVerdict TQX_UsbThread::MaySend(QueuedCommand& next) {
  TQX_UsbDevice* dev = next.device;
  // Only ESP commands of two bytes or more are gated by their store answers; anything else goes at
  // once.
  if (dev->PeerType() != ptESP || next.data.size() < 2) return SendVerdict::Go;
  const std::string cmd = next.data.substr(1);
  const auto sender = next.hardFeatureRequest ? TStoreAnswers::Sender::HardFeatureRequest
                                              : TStoreAnswers::Sender::Caller;
  TStoreAnswers& answers = dev->StoreAnswers();
  // Firmware below version number 109 is passed to Claim as old.
  const bool old = dev->FirmwareVersionNumber() < 109;
  for (;;) {
    const TStoreAnswers::Gate gate = answers.Claim(cmd, sender, old, ReadHardFeatureRequested(), next.staleRead);
    // The marker goes out ahead of the command, which stays queued and held; if the marker is not
    // written the command is only held.
    if (gate == TStoreAnswers::Gate::MarkerFirst) {
      if (next.heldSince == 0) next.heldSince = NonZeroTicks();
      return SendMarker(dev) ? SendVerdict::MarkerSent : SendVerdict::Held;
    }
    if (gate != TStoreAnswers::Gate::Hold) {
      // SendQueued sends the marker right after this command when Claim asks for it.
      FMarkerDue = gate == TStoreAnswers::Gate::SendThenMarker;
      return SendVerdict::Go;
    }
    // The loop body runs once: every gate returns except Hold, which breaks out.
    break;
  }
  // Held: it waits for its device's answers, but not for good.
  if (next.heldSince == 0) {
    // Zero means not held, hence NonZeroTicks; the first hold only starts the clock.
    next.heldSince = NonZeroTicks();
    return SendVerdict::Held;
  }
  const uint32_t limit = dev->HeldCommandLimitMs();
  // Example: limit 2000 ms, held 2500 ms ago: the command is dropped; held 1500 ms ago: it waits.
  if (TicksSince(next.heldSince) < limit) return SendVerdict::Held;
  LogTo(dev, "TQX_UsbThread.SendNextCommand: " + RedactedCommandHex(next.data, 1) + " held " + IntToText(limit) +
                 " ms for the answers it must not be mixed with -> dropped",
        true);
  if (next.hardFeatureRequest) FHardFeatureRequest.Dropped();
  return SendVerdict::Drop;
}

bool TQX_UsbThread::SendMarker(TQX_UsbDevice* dev) {
  std::string framed, error;
  UsbFrameCommand(TStoreAnswers::kMarker, framed, error);
  // The marker is claimed before it is written so its answer finds it; a failed write undoes the
  // claim.
  dev->StoreAnswers().Claim(TStoreAnswers::kMarker, TStoreAnswers::Sender::Marker, false, false);
  LogTo(dev, "TQX_UsbThread.SendNextCommand: version command to mark the answers' order (" + dev->ToUserString() +
                 ")");
  // Through WriteQueued, so the marker gets the same user switch as any command of the device.
  if (WriteQueued({framed, dev})) return true;
  dev->StoreAnswers().NotSent(TStoreAnswers::kMarker, TStoreAnswers::Sender::Marker);
  return false;
}

void TQX_UsbThread::SendNextCommand() {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  if (FCmdList.empty()) return;
  TQX_UsbDevice* owner = FOwner;
  // The owner's own window (its base operations): the port thread never
  // takes a reference to itself through a device object.
  const uint32_t d = owner->TQX_BaseDevice::GetDelayNextCmdMs();
  if (d != 0) {
    // An ESP delay of 1 ms is cleared and not waited for; any other delay keeps a normal thread
    // from sending this pass, while tools mode sleeps it out.
    if (owner->PeerType() == ptESP && d == 1) {
      owner->TQX_BaseDevice::SetDelayNextCmdMs(0);
    } else if (!owner->ContextTool()) {
      Log(FLogId, "TQX_UsbThread.SendNextCommand: delay cmd ms=" + IntToText(d));
      return;
    } else {
      owner->WaitSleep(static_cast<int>(d));
    }
  }
  // The first command that may go: one held back for its device's answers
  // holds back that device's later commands whose answers may name no key
  // (they keep their order), not its others (a stop, a reset, a write: in
  // tools mode nobody reads while they are waited for) nor another
  // object's.
  std::vector<TQX_UsbDevice*> held;
  auto it = FCmdList.begin();
  for (; it != FCmdList.end(); ++it) {
    const bool gated = it->hardFeatureRequest ||
                       (it->data.size() > 1 && TStoreAnswers::MayAnswerWithoutKey(it->data.substr(1)));
    // A gated command of a device already held is skipped without asking MaySend, so it stays
    // behind the held one.
    if (gated && std::find(held.begin(), held.end(), it->device) != held.end()) continue;
    const SendVerdict v = MaySend(*it);
    if (v == SendVerdict::Go) break;
    // The marker was this turn's write; the command stays queued for a later turn.
    if (v == SendVerdict::MarkerSent) return;
    if (v == SendVerdict::Drop) {
      // A dropped command ends the turn; nothing else is sent this pass.
      FCmdList.erase(it);
      return;
    }
    // Held: its device is noted and the scan goes on with later commands.
    held.push_back(it->device);
  }
  if (it == FCmdList.end()) return;
  // Copied before the erase, which invalidates the iterator.
  const QueuedCommand next = *it;
  FCmdList.erase(it);
  try {
    // An empty command is removed from the queue and not written.
    if (next.data.empty()) {
      LogError(FLogId, "TQX_UsbThread.SendNextCommand: cmd is empty");
    } else {
      LogTo(next.device, "TQX_UsbThread.SendNextCommand: " + RedactedCommandHex(next.data, 1) + " (" +
                             next.device->ToUserString() + ")");
      SendQueued(next);
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TQX_UsbThread.SendNextCommand failed", e);
    // Rethrown so that Execute, Read or Write records the error and ends the thread.
    throw;
  }
}

bool TQX_UsbThread::SendQueued(const QueuedCommand& next) {
  const bool written = WriteQueued(next);
  if (next.hardFeatureRequest) {
    // The hard feature request counts as sent only when written; otherwise it is no longer
    // outstanding.
    if (written)
      FHardFeatureRequest.Sent();
    else
      FHardFeatureRequest.Dropped();
  }
  const bool esp = next.device->PeerType() == ptESP;
  // An ESP command that was not written gives back its claim on the store answers.
  if (!written && esp)
    next.device->StoreAnswers().NotSent(next.data.substr(1), next.hardFeatureRequest
                                                                 ? TStoreAnswers::Sender::HardFeatureRequest
                                                                 : TStoreAnswers::Sender::Caller);
  // Its answers end with the version report of the marker that follows it,
  // once the pause the device needs after a command has passed (waited out
  // here: nothing else may go between the two).
  if (written && esp && FMarkerDue) {
    const uint32_t pause = FOwner->TQX_BaseDevice::GetDelayNextCmdMs();
    if (pause > 0) FOwner->WaitSleep(static_cast<int>(pause));
    SendMarker(next.device);
  }
  // Cleared after every send, so it never carries over to another command.
  FMarkerDue = false;
  return written;
}

bool TQX_UsbThread::WriteQueued(const QueuedCommand& next) {
  TQX_UsbDevice* dev = next.device;
  const std::string& cmd = next.data;
  const uint8_t c = UsbCommandByte(cmd);
  // An object with too many users may only send a start command; everything else is rejected
  // unsent.
  if (dev->TooManyUsers() && c != kUsbCmdStart) {
    LogTo(dev, "TQX_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: " + RedactedCommandHex(cmd, 1) + " (" +
                   dev->ToUserString() + ")",
          true);
    return false;
  }
  // A start command never triggers a switch by itself; other commands switch when they demand it
  // or when another object wrote last.
  if (UsbNeedsUserSwitch(cmd) || (c != kUsbCmdStart && dev != FLastCmdDevice)) {
    LogTo(dev, "TQX_UsbThread.SendNextCommand switch to: " + dev->ToUserString());
    if (!SwitchUser(dev)) return false;
  }
  return SendCommandIntern(dev, cmd);
}

// Takes the object's first queued stop out of turn and sends it now; false when none is queued, or
// when the port is closed, in which case the stop is dropped.
bool TQX_UsbThread::SendQueuedStop(TQX_UsbDevice* aDevice) {
  std::string stop, error;
  UsbFrameCommand(UsbStopCommand(), stop, error);
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  const auto it = std::find_if(FCmdList.begin(), FCmdList.end(), [&](const QueuedCommand& c) {
    return c.device == aDevice && c.data == stop;
  });
  if (it == FCmdList.end()) return false;
  const QueuedCommand queued = *it;
  FCmdList.erase(it);
  if (!FDevHandle.isOpen()) return false;
  return SendQueued(queued);
}

bool TQX_UsbThread::SwitchUser(TQX_UsbDevice* aDevice) {
  // A port that is not multi-user needs no switch, which counts as success.
  if (!FOwner->MultiUSB()) return true;
  uint8_t u = aDevice->UserID();
  // With no user id (255) the register id is used; if that is 255 too, no switch is sent and the
  // write goes on.
  if (u == 255) u = aDevice->RegisterID();
  if (u == 255) return true;
  // 5 ms pauses on either side of the switch command; FLastCmdDevice changes only when the switch
  // was written.
  FOwner->WaitSleep(5);
  const bool ok = SendCommandIntern(aDevice, UsbUserSwitchCommand(u));
  if (ok) {
    FLastCmdDevice = aDevice;
    FOwner->WaitSleep(5);
  }
  return ok;
}

bool TQX_UsbThread::SendCommandIntern(TQX_UsbDevice* aDevice, const std::string& cmd) {
  const std::string hex = RedactedCommandHex(cmd, 1);
  size_t written = 0;
  platform::IoError err;
  const bool ok = FDevHandle.write(cmd.data(), cmd.size(), written, err);
  // A write timeout with some bytes written is a partial write, handled below; any other failure,
  // or a timeout with nothing written, is a system error. Both end the thread.
  if (!ok && (err.fail != platform::IoFail::WriteTimeout || written == 0)) {
    aDevice->SetSystemError(static_cast<uint32_t>(err.errnoValue), "Sending command failed", err.text);
    LogError(FLogId, "QX_UsbThread: " + aDevice->ErrorMessage() + " cmd=" + hex);
    FLastError = err.fail == platform::IoFail::WriteTimeout ? kErrWriteTimeout : static_cast<uint32_t>(err.errnoValue);
    {
      std::lock_guard<std::mutex> lock(FErrorLock);
      FErrorMessage = aDevice->ErrorMessage();
    }
    EndThread();
    return false;
  }
  if (!ok) {
    const std::string text = "Sending command Timeout, requested=" + IntToText(cmd.size()) +
                             ", written=" + IntToText(written) + ", data=" + hex;
    // Example: 10 bytes requested, 4 written before the timeout: the message says requested=10,
    // written=4.
    FLastError = kErrTimeout;
    {
      std::lock_guard<std::mutex> lock(FErrorLock);
      FErrorMessage = text;
    }
    LogError(FLogId, "QX_UsbThread: " + text);
    EndThread();
    return false;
  }
  aDevice->NoteCommandWritten(cmd);
  LogTo(aDevice, "*****  QX_UsbThread.SendCommandIntern ok: " + hex);
  LogTo(aDevice, "{" + hex + "}");
  // The hex is also logged under id FLogId + 1, and under the device's id + 1 when that differs.
  Log(FLogId + 1, "{" + hex + "}");
  if (aDevice->LogId() != FLogId) Log(aDevice->LogId() + 1, "{" + hex + "}");

  const uint8_t c = UsbCommandByte(cmd);
  // After a stream command, data for the sender's slot is ignored until the stream is interrupted;
  // a slot outside 1 to 4, such as 255, is not marked, but the receive buffer is still cleared;
  // with too many users neither happens.
  if (IsStreamCommandByte(c)) {
    if (aDevice->TooManyUsers()) {
      LogTo(aDevice, "QX_UsbThread.SendCommandIntern: TooManyUsers -> Do not ignore data");
    } else {
      const uint8_t slot = aDevice->UserID();
      if (slot >= 1 && slot <= 4) {
        FIgnoreDataUntilStreamInterrupted[slot] = true;
        LogTo(aDevice, "QX_UsbThread.SendCommandIntern: IgnoreDataUntilStreamInterrupted[" + IntToText(slot) + "]");
      }
      aDevice->ReceiveBuffer().Clear();
    }
  }
  if (UsbIsStopOrReset(cmd)) {
    LogTo(aDevice, "QX_UsbThread.SendCommandIntern: Stop/Reset gesendet (" + aDevice->ToUserString() + ")");
    aDevice->SetStopSent(true);
    // Silence after a stop or reset is expected only when the owner sent it.
    if (aDevice == FOwner) FTimeoutExpected = true;
  } else if (UsbExpectsSilence(cmd)) {
    FTimeoutExpected = true;
  }
  const TUsbCommandDelay delay = UsbDelayAfterCommand(cmd, FOwner->PeerType() == ptESP);
  if (delay.ms != 0) {
    Log(FLogId, delay.logText);
    // The delay is stored on the owner's base delay, so SendNextCommand holds back the next
    // command of every object.
    FOwner->TQX_BaseDevice::SetDelayNextCmdMs(delay.ms);
  }
  if (UsbIsEspResume(cmd)) {
    // FRepeatAddrTicks starts the ESP repeat-address timeout from this moment.
    FRepeatAddrTicks = GetTicks();
    Log(FLogId, "QX_UsbThread.SendCommandIntern: ESP repeat addr -> start timeout");
  }
  if (UsbIsToolsCommand(cmd)) {
    // The answer belongs to the object that asked, whatever slot is selected.
    FToolsDataDevice = aDevice;
    LogTo(aDevice, "QX_UsbThread.SendCommandIntern: ToolsData expected, userid=" + IntToText(aDevice->UserID()));
  }
  // A secret is stored only when the command yields one; an earlier one is not cleared here.
  if (auto secret = ToolsAnswerSecret(cmd.substr(1))) FPendingSecret = secret;
  return true;
}

// ---- The global list ---------------------------------------------------------------------

namespace {

// Weak references: the list never keeps a thread alive; the device objects holding it do.
struct ThreadList {
  std::mutex lock;
  std::vector<std::weak_ptr<TQX_UsbThread>> items;

  // Alive threads, dropping the entries of freed ones. Lock held.
  std::vector<std::shared_ptr<TQX_UsbThread>> alive() {
    std::vector<std::shared_ptr<TQX_UsbThread>> out;
    auto it = items.begin();
    while (it != items.end()) {
      if (auto t = it->lock()) {
        out.push_back(std::move(t));
        ++it;
      } else {
        it = items.erase(it);
      }
    }
    return out;
  }
};

ThreadList& threadList() {
  // Created on first use; C++ makes that initialization thread-safe.
  static ThreadList list;
  return list;
}

}  // namespace

// Every function keeps the references it took in `keep`, declared before the
// lock, so a thread whose last reference goes meanwhile is freed (and
// joined) only after the list lock is released.

std::shared_ptr<TQX_UsbThread> TQX_UsbThreadList::GetThread(TQX_UsbDevice* aDevice, bool Suspended) {
  ThreadList& list = threadList();
  std::vector<std::shared_ptr<TQX_UsbThread>> keep;
  std::lock_guard<std::mutex> lock(list.lock);
  // Under the list lock HasDevice takes each thread's FLockObj, so the lock order is list lock,
  // then thread lock.
  keep = list.alive();
  for (auto& t : keep) {
    if (!t->HasDevice(aDevice)) continue;
    // The path already has a thread: an object that is not multi-user gets none, even though
    // HasDevice may just have made it multi-user.
    if (!aDevice->MultiUSB()) return nullptr;
    t->AddDevice(aDevice);
    return t;
  }
  // The constructor opens the device while the list lock is held; a thread whose open failed is
  // listed all the same.
  auto created = std::make_shared<TQX_UsbThread>(aDevice, Suspended);
  list.items.push_back(created);
  return created;
}

bool TQX_UsbThreadList::CheckThread(TQX_UsbDevice* aDevice) {
  ThreadList& list = threadList();
  std::vector<std::shared_ptr<TQX_UsbThread>> keep;
  std::lock_guard<std::mutex> lock(list.lock);
  keep = list.alive();
  for (auto& t : keep)
    if (t->HasDevice(aDevice)) {
      Log(aDevice->LogId(), "TQX_UsbThreadList.CheckThread HasDevice");
      // Reports whether the handle of the first thread with the same path is open; false when no
      // thread has it.
      return t->GetUSBOpened();
    }
  return false;
}

void TQX_UsbThreadList::RemoveThread(const std::shared_ptr<TQX_UsbThread>& aThread) {
  ThreadList& list = threadList();
  std::vector<std::shared_ptr<TQX_UsbThread>> keep;
  std::lock_guard<std::mutex> lock(list.lock);
  keep = list.alive();
  // Removes every entry pointing at aThread; keep holds the references, so no thread is freed
  // inside the lock.
  list.items.erase(std::remove_if(list.items.begin(), list.items.end(),
                                  [&](const std::weak_ptr<TQX_UsbThread>& w) { return w.lock() == aThread; }),
                   list.items.end());
}

int TQX_UsbThreadList::Count() {
  ThreadList& list = threadList();
  std::vector<std::shared_ptr<TQX_UsbThread>> keep;
  std::lock_guard<std::mutex> lock(list.lock);
  keep = list.alive();
  // Counts only threads still alive, after pruning the freed ones.
  return static_cast<int>(keep.size());
}
