/*
 * Drives a HID link on a thread of its own. WriteCommand cuts a command into pieces under LockObj
 * and raises the resume count. Execute alternates sending one queued piece with reading one
 * message, and Deliver files each payload into the owner's ring, or drops it while ignore mode is
 * set after a stream command. The resume count is the handshake between callers and the loop: Park
 * sleeps only if no resume came since the turn began. Terminate, then Join, end the loop, and
 * after the loop the thread sends one last queued piece before it finishes.
 */
#include "transports/usb/hid_thread.h"

#include <chrono>
#include <exception>
#include <optional>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/log/redact.h"
#include "platform/thread.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_wire.h"

THIDThread::THIDThread(TQX_UsbDevice* aOwner, bool CreateSuspended, THIDThreadRead ReadFunc,
                       THIDThreadWrite WriteFunc, uint32_t OutputByteLenght)
    : FOwner(aOwner),
      FLogId(aOwner->LogId()),
      FRead(std::move(ReadFunc)),
      FWrite(std::move(WriteFunc)),
      FOutputByteLenght(OutputByteLenght),
      FSuspended(CreateSuspended),
      FSuspendCount(CreateSuspended ? 1 : 0) {
  // When created suspended, the thread itself parks before its first turn. Park(0) returns at once
  // if a command or Resume already moved the count off 0.
  FThread = std::thread([this, CreateSuspended] {
    if (CreateSuspended) Park(0);
    Execute();
  });
}

THIDThread::~THIDThread() {
  Terminate();
  Join();
}

bool THIDThread::WriteCommand(const std::string& Command) {
  Log(FLogId, "### HIDThread.WriteCommand " + RedactedCommandHex(Command, 0));
  std::vector<THidOutputPiece> pieces = HidCommandPieces(Command, FOutputByteLenght);
  if (pieces.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(LockObj);
    for (auto& p : pieces) WriteBufferUSB.push_back({std::move(p.data), std::move(p.logHex), p.first});
    // Each command counts as a resume, so a thread parked after a failed read retries with the
    // command waiting.
    ++FResumeCount;
    FSuspended = false;
  }
  FResumed.notify_all();
  return true;
}

int THIDThread::GetPendingCmdsCount() const {
  std::lock_guard<std::mutex> lock(LockObj);
  return static_cast<int>(WriteBufferUSB.size());
}

void THIDThread::Resume() {
  {
    std::lock_guard<std::mutex> lock(LockObj);
    ++FResumeCount;
    FSuspended = false;
  }
  FResumed.notify_all();
}

void THIDThread::Terminate() {
  {
    std::lock_guard<std::mutex> lock(LockObj);
    FTerminated = true;
  }
  FResumed.notify_all();
}

bool THIDThread::WaitFor(int ms) {
  std::unique_lock<std::mutex> lock(FFinishedLock);
  return FFinished.wait_for(lock, std::chrono::milliseconds(ms), [&] { return FExecuteFinished.load(); });
}

void THIDThread::Join() {
  std::lock_guard<std::mutex> lock(FJoinLock);
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    LogError(FLogId, "HIDThread: not joined on its own thread");
    // A join on its own thread would throw, so the thread is detached and left to finish on its
    // own.
    FThread.detach();
    return;
  }
  FThread.join();
}

void THIDThread::SetOnUSBRead(TNotifyRead handler) {
  std::lock_guard<std::mutex> lock(LockObj);
  FOnUSBRead = std::move(handler);
}

// A command written after the turn began (resume count moved past `seen`)
// keeps the thread from parking, so no command waits behind a park.
void THIDThread::Park(uint64_t seen) {
  std::unique_lock<std::mutex> lock(LockObj);
  if (FTerminated.load() || FResumeCount != seen) return;
  // exchange keeps the count from rising twice for one park, such as the initial suspended park
  // already counted in the constructor.
  if (!FSuspended.exchange(true)) ++FSuspendCount;
  FResumed.wait(lock, [&] { return FTerminated.load() || FResumeCount != seen; });
  FSuspended = false;
}

void THIDThread::Execute() {
  platform::SetCurrentThreadName("QX_ZR40_HID");
  try {
    while (!FTerminated.load()) {
      // a. One waiting piece first.
      uint64_t seen;
      std::optional<Piece> piece;
      {
        std::lock_guard<std::mutex> lock(LockObj);
        seen = FResumeCount;
        if (!WriteBufferUSB.empty()) piece = WriteBufferUSB.front();
      }
      if (piece) {
        Log(FLogId, "### HIDThread: zuerst Kommando senden ###");
        if (FWrite(piece->data, piece->logHex)) {
          std::lock_guard<std::mutex> lock(LockObj);
          WriteBufferUSB.pop_front();
          const uint8_t c = piece->data.size() > 1 ? static_cast<uint8_t>(piece->data[1]) : 0;
          // Only the first piece of a command can switch on ignore mode, when its command byte has
          // bit 7 set and is not the tools command. A continuation piece never does, even if its
          // byte 1 has bit 7 set, and a piece of one byte counts as command 0.
          if (piece->first && (c & 0x80) != 0 && c != kUsbCmdTools) {
            FIgnoreDataUntilStreamInterrupted = true;
            Log(FLogId, "### HIDThread: IgnoreDataUntilStreamInterrupted ###");
            FOwner->ReceiveBuffer().Clear();
          }
        }
        // A failed write leaves the piece for the next turn.
      }
      if (FTerminated.load()) break;

      // b. One message.
      std::string data;
      const THIDReadResult r = FRead(data);
      if (r != THIDReadResult::Read) {
        if (FTerminated.load()) break;
        // Interrupted means a command is waiting or the end is near, so the loop goes straight
        // back without parking.
        if (r == THIDReadResult::Interrupted) continue;
        Log(FLogId, "################### HIDThread.Suspend ####################");
        Park(seen);
        // A failed read gave nothing to deliver.
        continue;
      }
      Deliver(HidMessagePayload(data));
    }
    Log(FLogId, "################### HIDThread.Terminated ####################");
    // Reached only when the loop ends normally, not after an exception; at most the front piece
    // goes out.
    WriteFinalPiece();
  } catch (const std::exception& e) {
    LogException(FLogId, "HIDThread.Execute failed", e);
  } catch (...) {
    LogError(FLogId, "HIDThread.Execute failed: unknown exception");
  }
  LogError(FLogId + 1, kLogTerminatedText);
  {
    // The flag is set under FFinishedLock, so a WaitFor that has just checked its predicate cannot
    // miss the notify.
    std::lock_guard<std::mutex> lock(FFinishedLock);
    FExecuteFinished = true;
  }
  FFinished.notify_all();
}

void THIDThread::Deliver(const std::string& payload) {
  TCircularBuffer& ring = FOwner->ReceiveBuffer();
  const bool hidden = FOwner->HIDAnswerIsSecret();
  // The hex is masked for a secret answer, so no log line below shows its bytes.
  const std::string hex = hidden ? std::string(kRedactionMask) : AnsiToHex(payload);
  if (HidPayloadIsCleared(payload)) {
    std::lock_guard<std::mutex> lock(LockObj);
    ring.Clear();
    Log(FLogId, "################### HIDThread: Null-String empfangen -> Empfangspuffer gelöscht #####################");
    if (FIgnoreDataUntilStreamInterrupted) Log(FLogId, "################### HIDThread: Reset IgnoreDataUntilStreamInterrupted");
    FIgnoreDataUntilStreamInterrupted = false;
    return;
  }
  if (FIgnoreDataUntilStreamInterrupted) {
    Log(FLogId, "################### HIDThread: IgnoreDataUntilStreamInterrupted (" + std::to_string(payload.size()) +
                    "): " + hex);
    ring.SetReceivedDataIgnored();
    return;
  }
  TNotifyRead notify;
  {
    std::lock_guard<std::mutex> lock(LockObj);
    if (!ring.WriteAnsiString(payload)) {
      FBufferOverflow = true;
      ring.Clear();
      LogError(FLogId, "################### HIDThread: Buffer overflow -> Buffer cleared");
      ring.WriteAnsiString(payload);
    }
    if (FOwner->LowLevelLog()) Log(FLogId, "####   HIDThread: read(" + std::to_string(payload.size()) + ")=" + hex);
    // The handler is copied under the lock and called after it is released, so it may call back
    // into the thread, e.g. SetOnUSBRead, without blocking on LockObj.
    notify = FOnUSBRead;
  }
  if (notify) notify(*this, payload);
}

void THIDThread::WriteFinalPiece() {
  std::optional<Piece> piece;
  {
    std::lock_guard<std::mutex> lock(LockObj);
    // The piece leaves the queue before it is written, so GetPendingCmdsCount no longer counts it.
    if (WriteBufferUSB.empty()) return;
    piece = WriteBufferUSB.front();
    WriteBufferUSB.pop_front();
  }
  Log(FLogId, "################### HIDThread Abschluss-Kdo ####################");
  FWrite(piece->data, piece->logHex);
}
