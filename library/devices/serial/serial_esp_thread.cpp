#include "library/devices/serial/serial_esp_thread.h"

#include <exception>

#include "core/log/log.h"
#include "core/log/redact.h"
#include "library/devices/serial/serial_device.h"
#include "platform/thread.h"

namespace {

// Sets the flag when the thread function leaves, whichever way it leaves.
class EndMark {
 public:
  explicit EndMark(std::atomic<bool>& flag) : flag_(flag) {}
  ~EndMark() { flag_ = true; }
  EndMark(const EndMark&) = delete;
  EndMark& operator=(const EndMark&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

TQX_SerialThread::TQX_SerialThread(TQX_SerialDevice* aOwner) : FLogId(aOwner->LogId()), FOwner(aOwner) {}

void TQX_SerialThread::Start() {
  std::lock_guard<std::mutex> lock(FJoinLock);
  if (!FThread.joinable() && !FEnded.load()) FThread = std::thread([this] { Execute(); });
}

TQX_SerialThread::~TQX_SerialThread() {
  Terminate();
  Join();
  Log(FLogId, "QX_SerialThread.Destroy");
}

void TQX_SerialThread::Join() {
  std::lock_guard<std::mutex> lock(FJoinLock);
  if (!FThread.joinable() || IsCurrentThread()) return;
  FThread.join();
}

void TQX_SerialThread::AddCommand(const std::string& Data) {
  Log(FLogId, "QX_SerialThread.AddCommand " + RedactedCommandHex(Data, 1));
  std::lock_guard<std::mutex> lock(FCmdLock);
  FCmdList.push_back(Data);
}

size_t TQX_SerialThread::CmdCount() const {
  std::lock_guard<std::mutex> lock(FCmdLock);
  return FCmdList.size() + FSending;
}

void TQX_SerialThread::Execute() {
  EndMark ended(FEnded);
  platform::SetCurrentThreadName("QX_SerialThread");
  try {
    Log(FLogId, "QX_SerialThread.Execute started");
    while (!FTerminated.load()) {
      SendNextCommand();
      if (!FTerminated.load()) FOwner->ESPRead();
    }
    Log(FLogId, "QX_SerialThread.Execute terminated");
  } catch (const std::exception& e) {
    FTerminated = true;
    LogException(FLogId, "TQX_SerialThread.Execute failed -> terminate", e);
  } catch (...) {
    FTerminated = true;
    LogError(FLogId, "TQX_SerialThread.Execute failed -> terminate");
  }
}

void TQX_SerialThread::SendNextCommand() {
  if (CmdCount() == 0) return;
  // The device's delay window holds every command back, not only the first.
  if (FOwner->GetDelayNextCmdMs() != 0) {
    LogError(FLogId, "TQX_SerialThread.SendNextCommand: delay cmd");
    return;
  }
  std::string cmd;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    if (FCmdList.empty()) return;
    cmd = std::move(FCmdList.front());
    FCmdList.pop_front();
    FSending = 1;
  }
  // Whoever waits for the queue to run empty (the stop before a close) must
  // not see it empty before this command is on the wire.
  struct Sent {
    TQX_SerialThread* t;
    ~Sent() {
      std::lock_guard<std::mutex> lock(t->FCmdLock);
      t->FSending = 0;
    }
  } sent{this};
  if (cmd.empty()) {
    LogError(FLogId, "TQX_SerialThread.SendNextCommand: cmd is empty");
    return;
  }
  Log(FLogId, "TQX_SerialThread.SendNextCommand: " + RedactedCommandHex(cmd, 1));
  FOwner->NoteCommandSent(cmd);
  // A lost link is handled inside SerialWrite.
  FOwner->SerialWrite(cmd);
}
