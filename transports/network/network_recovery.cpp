// TQX_NetworkDevice: the silence watch in the reads, the recovery steps with
// their background TRY request, and the daily reopen.
#include <chrono>

#include "core/log/log.h"
#include "core/number_text.h"
#include "platform/clock.h"
#include "transports/network/network_device.h"

namespace {

// TRY outcomes that mean "the device did not answer" (as opposed to a refusal).
bool isNoAnswer(TQX_Result code) {
  // Any other failed TRY counts as a refusal, and RecoverFromTCPError then reopens the port
  // instead of waiting for another round.
  return code == QX_Err_ConnectFailed || code == QX_Err_RequestTimeout || code == QX_Err_RequestFailed ||
         code == QX_Err_RepeatRequest || code == QX_Err_PingFailed;
}

const char* const kInterrupted = "Network device: Data transfer interrupted";

}  // namespace

// --- The watch's clock ----------------------------------------------------------------------

int64_t TQX_NetworkDevice::steadyMs() {
  // A steady clock, so a change of the wall clock can neither fire the silence watch nor hold it
  // back; only differences of these values are used.
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().steadyNow().time_since_epoch())
      .count();
}

// Restarts the silence watch from now; recovery steps call it so that the next step comes only
// after another full ReceiveWatchMs of silence.
void TQX_NetworkDevice::setLastReceivedNow() {
  FLastReceivedTime = steadyMs();
  // A new watch: its silence is worth one log line again.
  FSilenceLogged = false;
  FNoDataLogged = false;
}

bool TQX_NetworkDevice::ReceiveTimeExceeded() {
  const int64_t last = FLastReceivedTime.load();
  if (last == kNoTime) return false;
  // Example: with ReceiveWatchMs 10000, a read 10000 ms after the last mark still passes, and one
  // at 10001 ms counts as silence.
  if (steadyMs() - last <= static_cast<int64_t>(Timings().ReceiveWatchMs)) return false;
  // Every read of a silent device asks; the log hears of it once per silence.
  if (!FSilenceLogged.exchange(true)) LogError(FLogId, "NetworkDevice: ReceiveTimeExceeded");
  return true;
}

// --- Reads ----------------------------------------------------------------------------------

bool TQX_NetworkDevice::silenceWatch() {
  // Returns true while the device is within its watch, so the caller may go on to wait for data;
  // false once an error was set or a recovery step was taken, and the caller returns what it has.
  if (!ReceiveTimeExceeded()) return true;
  if (ReceivedSec() == 0) {
    // Nothing inside the tool decodes measurement data: a silent device there
    // is reported, never reopened.
    SetError(QX_HardwareFault, kNoMeasurementDataText);
    // The flag is cleared by setLastReceivedNow, so each new silence is logged once.
    if (!FNoDataLogged.exchange(true)) LogError(FLogId, std::string(kNoMeasurementDataText) + " -> no recover");
  } else {
    RecoverFromTCPError();
  }
  return false;
}

// Data after failed TRY rounds ends the no-answer phase; the next silence starts the "(n)" count
// in the interrupted message from 1 again.
void TQX_NetworkDevice::resetNoAnswer() {
  Log(FLogId, "### NetworkDevice: Fehler Empfangsunterbrechung zurücksetzen ###");
  FNoAnswerCounter = 0;
  QuitError();
}

void TQX_NetworkDevice::handOverReconnectVerdict() {
  // The unlocked check keeps the usual no-verdict path free of the mutex; the second check under
  // the lock makes each verdict be taken once even if two readers get here together.
  if (!FHasReconnectVerdict.load()) return;
  TQX_DeviceError verdict;
  {
    std::lock_guard<std::mutex> lock(FVerdictLock);
    if (!FHasReconnectVerdict.load()) return;
    verdict = FReconnectVerdict;
    FHasReconnectVerdict = false;
  }
  // The error is set after the lock is released, so the mutex is never held while SetError runs.
  SetError(verdict.Code, verdict.Message);
}

std::string TQX_NetworkDevice::DeviceRead(uint8_t len) {
  // A zero length returns at once, without the silence watch, recovery or the daily reopen check.
  if (len == 0) return {};
  handOverReconnectVerdict();
  std::string r = TQX_BaseDevice::DeviceRead(len);
  if (r.empty()) {
    if (ContextTool()) {
      Log(FLogId, "NetworkDevice.DeviceRead: ToolsModus nichts gelesen");
      return r;
    }
    // One wait for a receive event, and only while the watch allows it and I/O is blocking; the
    // second read may still come back empty.
    if (silenceWatch() && BlockingIO() && WaitReceiveEvent()) r = TQX_BaseDevice::DeviceRead(len);
  }
  if (!r.empty() && FNoAnswerCounter.load() > 0) resetNoAnswer();
  // Each non-tool DeviceRead checks the daily reopen, whether or not it read anything.
  CheckReconnect();
  // A reopen inside this read may have judged the new connection's first block.
  handOverReconnectVerdict();
  return r;
}

// Peeks consume nothing, so unlike DeviceRead they leave the no-answer counter alone;
// ConfirmPeekedData resets it once peeked data is taken.
std::string TQX_NetworkDevice::PeekAnsi(uint32_t len) {
  if (len == 0) return {};
  handOverReconnectVerdict();
  std::string r = TQX_BaseDevice::PeekAnsi(len);
  if (!r.empty()) return r;
  if (ContextTool()) {
    Log(FLogId, "NetworkDevice.PeekAnsi: ToolsModus nichts gelesen");
    return r;
  }
  if (silenceWatch() && BlockingIO() && WaitReceiveEvent()) r = TQX_BaseDevice::PeekAnsi(len);
  handOverReconnectVerdict();
  return r;
}

std::string TQX_NetworkDevice::PeekData(uint32_t len) {
  if (len == 0) return {};
  handOverReconnectVerdict();
  std::string r = TQX_BaseDevice::PeekData(len);
  if (!r.empty()) return r;
  if (ContextTool()) {
    Log(FLogId, "NetworkDevice.PeekData: ToolsModus nichts gelesen");
    return r;
  }
  if (silenceWatch() && BlockingIO() && WaitReceiveEvent()) r = TQX_BaseDevice::PeekData(len);
  handOverReconnectVerdict();
  return r;
}

bool TQX_NetworkDevice::PeekChar(char& Zeichen) {
  handOverReconnectVerdict();
  if (TQX_BaseDevice::PeekChar(Zeichen)) return true;
  if (ContextTool()) {
    Log(FLogId, "NetworkDevice.PeekChar: ToolsModus nichts gelesen");
    return false;
  }
  // After the wait the ring is peeked directly; the order of the && chain means no wait happens
  // once the watch has failed.
  const bool got = silenceWatch() && BlockingIO() && WaitReceiveEvent() && ReceiveBuffer().PeekChar(Zeichen);
  handOverReconnectVerdict();
  return got;
}

bool TQX_NetworkDevice::ConfirmPeekedData(uint16_t len) {
  const bool ok = TQX_BaseDevice::ConfirmPeekedData(len);
  if (ok && FNoAnswerCounter.load() > 0) resetNoAnswer();
  return ok;
}

bool TQX_NetworkDevice::TakeFrame(std::string& head, std::string& frame, uint32_t headLen, FrameLength frameLength,
                                  uint32_t lookAhead, FrameTake take, void* context, uint32_t& taken) {
  handOverReconnectVerdict();
  // Not whole: PeekData, with the silence watch.
  const bool ok = TakeFrameFromRing(head, frame, headLen, frameLength, lookAhead, take, context, taken);
  // Nothing taken: neither the no-answer counter nor the daily reopen is touched.
  if (taken == 0) return ok;
  if (FNoAnswerCounter.load() > 0) resetNoAnswer();
  // The reopen check runs only when more was taken than the length frameLength gives for the head.
  if (taken > frameLength(head.data())) {
    // What DeviceRead does after a read.
    CheckReconnect();
    handOverReconnectVerdict();
  }
  return ok;
}

void TQX_NetworkDevice::ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength) {
  // Hands over a pending verdict but, unlike the other reads, runs no silence watch and no reopen
  // check.
  handOverReconnectVerdict();
  ReadFrameFromRing(out, headLen, frameLength);
}

// --- TRY request ------------------------------------------------------------------------------

TTryState TQX_NetworkDevice::TryState() const {
  if (!FTryThread) return tryCleared;
  // A thread still running counts as running whatever its generation: no
  // second TRY is started beside it.
  if (!FTryThread->Finished()) return tryRunning;
  // Example: startTry at generation 3 marks its thread 3; clearTry raises the generation to 4, so
  // when that thread finishes it reads as cleared and its outcome is ignored.
  return FTryThreadGeneration == FTryGeneration ? tryFinished : tryCleared;
}

void TQX_NetworkDevice::startTry() {
  // Called only when TryState is tryCleared, so any thread still held here has already finished.
  FTryThread.reset();  // a finished one: its outcome was taken or is stale
  FTryThreadGeneration = FTryGeneration;
  FClient.SetTryState(tryRunning);  // before the thread: never seen as cleared while it starts
  FTryThread = std::make_unique<TTCPThread>(FLogId, [this] { return FClient.TestDataConnected(); }, "");
}

void TQX_NetworkDevice::clearTry() {
  ++FTryGeneration;  // the outcome of a TRY still running is ignored when it comes
  // A running thread is kept, and the client's state stays running until a later clearTry or
  // startTry finds it finished.
  if (FTryThread && FTryThread->Finished()) FTryThread.reset();
  if (!FTryThread) FClient.SetTryState(tryCleared);
}

// --- Recovery ---------------------------------------------------------------------------------

bool TQX_NetworkDevice::RecoverFromTCPError() {
  // Takes one recovery step per call. Without a data connection it reopens; with no TRY it starts
  // one; while one runs it only restarts the watch; a finished TRY is judged below. Every step
  // that waits restarts the watch.
  if (ContextTool()) return true;
  FDecoder.OrErrorFlags(2);
  Log(FLogId, FDbgTag + ".RecoverFromTCPError FErrorFlags=" + Hex2(FDecoder.ErrorFlags()) + " #####");
  if (!DataConnected()) {
    Log(FLogId, FDbgTag + ".RecoverFromTCPError connection for measurement data already closed");
    return reopen();
  }
  switch (TryState()) {
    case tryCleared:
      // Only the first round sets the waiting message; later rounds keep the numbered message from
      // the no-answer branch.
      if (FNoAnswerCounter.load() == 0) {
        SetError(QX_Err_DataTransferInterrupted, std::string(kInterrupted) + ". Please wait...");
        Log(FLogId, FDbgTag +
                        ".RecoverFromTCPError Coldfire antwortet nicht (QX_Err_DataTransferInterrupted) -> 1. "
                        "TRY-Request ausführen");
      }
      startTry();
      setLastReceivedNow();
      Log(FLogId, FDbgTag + ".RecoverFromTCPError END #####");
      return true;
    case tryRunning:
      setLastReceivedNow();
      Log(FLogId, "##### RecoverFromTCPError END, TryIsRunning #####");
      return true;
    case tryFinished:
      break;
  }
  const bool result = FClient.TryResult();
  const TQX_Result code = FClient.TryErrorCode();
  if (result) {
    // A first successful TRY sets flag 4 and clears the error. If the silence goes on and the next
    // TRY also succeeds, flag 4 is still set, unless a delivered block zeroed the decoder's flags
    // meanwhile, and the port is reopened.
    if ((FDecoder.ErrorFlags() & 4) == 0) {
      FDecoder.OrErrorFlags(4);
      FNoAnswerCounter = 0;
      setLastReceivedNow();
      QuitError();
      Log(FLogId, "##### RecoverFromTCPError END, Verbindung besteht noch #####");
      clearTry();
      return true;
    }
    Log(FLogId, FDbgTag + ".RecoverFromTCPError FErrorFlags=" + Hex2(FDecoder.ErrorFlags()) +
                    " TRY-Request antwortet ok, aber kein Empfang -> ClosePort");
    closePort(false);
    return reopen();
  }
  if (isNoAnswer(code)) {
    FDecoder.AndErrorFlags(static_cast<uint8_t>(~4u));
    // Data came in while the TRY ran: the watch is quiet again and the error is quit without a
    // count.
    if (!ReceiveTimeExceeded()) {
      FNoAnswerCounter = 0;
      QuitError();
      Log(FLogId, "##### RecoverFromTCPError END, Messdaten empfangen #####");
    } else {
      // Example: rounds 1 to 3 say "Please wait...", from round 4 on "Please check device and
      // network."; the device is not reopened on no answer and keeps waiting.
      const uint32_t counter = ++FNoAnswerCounter;
      const std::string message = std::string(kInterrupted) + " (" + std::to_string(counter) + "). " +
                                  (counter < 4 ? "Please wait..." : "Please check device and network.");
      SetError(code, message);
      Log(FLogId, "### Coldfire antwortet nicht (" + std::to_string(counter) +
                      ") -> weiter warten, ErrorCode=" + ResultToString(code) + " ###");
      setLastReceivedNow();
      LogError(FLogId, std::string("(").append(ResultToString(code)).append(") ").append(message));
      Log(FLogId, "##### RecoverFromTCPError END #####");
    }
    clearTry();
    return true;
  }
  Log(FLogId, "##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
  FDecoder.AndErrorFlags(static_cast<uint8_t>(~4u));
  return reopen();
}

bool TQX_NetworkDevice::reopen() {
  // Clearing first makes the outcome of a TRY still running be ignored once the port is open
  // again.
  clearTry();
  if (const auto conn = dataConnection(); conn && conn->connected()) {
    Log(FLogId, FDbgTag + ".RecoverFromTCPError: Disconnect DeviceDataConnection ####");
    FClient.SetDeviceDisconnectRequested(true);  // the loss is expected
    conn->close();
    if (!conn->connected())
      Log(FLogId, FDbgTag + ".RecoverFromTCPError.DeviceDataConnection disconnected");
    else
      LogError(FLogId, FDbgTag + ".RecoverFromTCPError.DeviceDataConnection NOT disconnected");
  }
  if (FClient.BlockTransferClient()) {
    Log(FLogId, FDbgTag + ".RecoverFromTCPError: Disconnect DeviceManagementConnection ####");
    dropBlockTransferClient();
  }
  Log(FLogId, FDbgTag + ".RecoverFromTCPError: Close Device ");
  closePort(false);
  FNoAnswerCounter = 0;
  FClient.SetOldUserId(UserID());  // the CONNECT asks for the same slot
  bool ok = false;
  // Up to 4 open attempts. Only QX_Err_RepeatRequest leads to another one; any other failure sets
  // kDeviceLostText and ends the loop, and after 4 repeat requests ok stays false.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Log(FLogId, FDbgTag + ".RecoverFromTCPError -> OpenPort");
    // Set before the open: the first block of the new connection is tested.
    FDecoder.SetReconnected(true);
    std::string ignored;
    FReopenInPlace = true;
    ok = OpenPort(ignored);
    FReopenInPlace = false;
    if (ok) {
      Log(FLogId, "##### RecoverFromTCPError: reopened  #####################");
      Log(FLogId, "### Open Device ");
      QuitError();
      break;
    }
    // A failed open must not leave the reconnect test armed for a later connection.
    FDecoder.SetReconnected(false);
    if (ErrorCode() == QX_Err_RepeatRequest) {
      Log(FLogId, "#### RecoverFromTCPError: retry reopen");
      continue;
    }
    SetError(ErrorCode(), kDeviceLostText);
    break;
  }
  Log(FLogId, std::string("(").append(ResultToString(ErrorCode())).append(") ").append(ErrorMessage()));
  Log(FLogId, FDbgTag + ".RecoverFromTCPError END #####");
  return ok;
}

void TQX_NetworkDevice::CheckReconnect() {
  const uint32_t opened = FOpenTicks.load();
  // Zero means no open time is recorded. Example: with ReopenAfterMs 86400000, the check passes
  // until 86400000 ms after the open and fires from the next millisecond.
  if (opened == 0 || TicksSince(opened) <= Timings().ReopenAfterMs) return;
  Log(FLogId, FDbgTag + "CheckReconnect: more than one day elapsed");
  if (!closePort(false)) {
    LogError(FLogId, FDbgTag + "CheckReconnect: close failed");
    return;
  }
  // Set before the open, so the first block of the new connection is compared with the last repeat
  // address; it is cleared again if the open fails.
  FDecoder.SetRequestedReconnect(true);
  std::string message;
  FReopenInPlace = true;
  const bool reopened = OpenPort(message);
  FReopenInPlace = false;
  if (!reopened) {
    LogError(FLogId, FDbgTag + "CheckReconnect: open failed " + message);
    FDecoder.SetRequestedReconnect(false);
  }
}
