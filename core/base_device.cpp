/*
 * Implements the transport-independent part of a device connection: the receive and tools rings
 * with their event, the read rule, frame reads built on peeks and confirmations, the command delay
 * window, the locked error triple, and a few identity helpers. A transport's reader thread fills
 * the rings while the consumer peeks, reads and waits. A read that finds nothing calls
 * CheckDeviceClosed before any wait, so a closed device records its error instead of waiting.
 * Scalars are atomic; strings, the error triple and the delay window are accessed under
 * FStateLock.
 */
#include "core/base_device.h"

#include <algorithm>

#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/text_utils.h"
#include "platform/clock.h"
#include "platform/system_error.h"

namespace {

// WaitSleep sleeps in slices this long, so it ends close to its deadline.
constexpr uint32_t kWaitSleepSliceMs = 10;

// The start of a counter report inside a block ($7016 with its length byte).
const std::string kCounterReportPattern("\x08\x70\x16", 3);

}  // namespace

std::shared_ptr<TQX_Event> TQX_BaseDevice::SharedReceiveEvent() {
  // Devices hold their own reference, so the event outlives this static even
  // when a device is freed during static destruction.
  static const std::shared_ptr<TQX_Event> shared = std::make_shared<TQX_Event>(true, false);
  return shared;
}

TQX_BaseDevice::TQX_BaseDevice(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent)
    : FLogId(aLogId), FMultiId(aMultiId), FDoResetEvent(aDoResetEvent) {
  FFormatSettings = DefaultFormatSettings();
  // A caller's event is used as given; otherwise the process-wide event is referenced, and
  // FFreeReceiveEvent marks that this reference is dropped in the destructor.
  if (aReceiveEvent) {
    FReceiveEvent = aReceiveEvent;
  } else {
    FSharedEvent = SharedReceiveEvent();
    FReceiveEvent = FSharedEvent.get();
    FFreeReceiveEvent = true;
  }
  // Only the receive ring is given the event; the tools ring gets none, so tools answers do not
  // signal FReceiveEvent.
  FReceiveBuffer = std::make_unique<TCircularBuffer>(FLogId, FReceiveEvent, true);
  FToolsBuffer = std::make_unique<TCircularBuffer>(FLogId, nullptr, true);
  FReceiveBuffer->SetDoResetEvent(aDoResetEvent);
  FToolsBuffer->SetDoResetEvent(aDoResetEvent);
}

TQX_BaseDevice::~TQX_BaseDevice() {
  // The capture file is closed before the rings are freed.
  StopSaveBinaryData();
  // The rings point to the event: free them first, then drop the reference.
  FReceiveBuffer.reset();
  FToolsBuffer.reset();
  if (FFreeReceiveEvent) FSharedEvent.reset();
}

// ---- Virtual operations

uint32_t TQX_BaseDevice::GetBufferAmount() { return FReceiveBuffer->Amount(); }

uint32_t TQX_BaseDevice::GetBufferHighAmount() { return FReceiveBuffer->HighAmount(); }

void TQX_BaseDevice::SetDeviceStartState(TQX_DeviceStartState Value) {
  // exchange stores the new state and returns the old one in a single atomic step, so only a real
  // change is logged, even when two threads set it at once.
  if (FDeviceStartState.exchange(Value) != Value)
    Log(FLogId, "TQX_BaseDevice.SetDeviceStartState: " + DeviceStartStateToString(Value));
}

void TQX_BaseDevice::SetReceivedSec(uint32_t Value) { FReceivedSec = Value; }

void TQX_BaseDevice::SetReferenceClockError(bool Value) { FReferenceClockError = Value; }

uint32_t TQX_BaseDevice::GetSerialNumberValue() { return FSerialNumberValue.load(); }

void TQX_BaseDevice::SetLowLevelLog(bool Value) {
  if (FLowLevelLog.exchange(Value) != Value)
    Log(FLogId, std::string("TQX_BaseDevice.SetLowLevelLog ") + BoolText(Value));
}

uint32_t TQX_BaseDevice::GetPendingCmdsCount() { return 0; }

void TQX_BaseDevice::SetBlockingIO(bool Value) {
  // While the port is open the call is ignored without any report.
  if (!FPortIsOpened.load()) FBlockingIO = Value;
}

void TQX_BaseDevice::SetReadTimeoutMs(uint32_t Value) {
  Log(FLogId, "TQX_BaseDevice.SetReadTimeoutMs: " + std::to_string(Value));
  FReadTimeoutMs = Value;
}

// The window paces commands: a command waits until the window has passed.
// After it, a ColdFire peer keeps answering 1 ("report missing") until the
// awaited report ends the window with SetDelayNextCmdMs(0).
uint32_t TQX_BaseDevice::GetDelayNextCmdMs() {
  // The window's length and start are copied under the lock, so the logging below runs outside it.
  // Example: a 500 ms window started 120 ticks ago returns 380; once 500 ticks have passed, a
  // ColdFire peer gets 1 until SetDelayNextCmdMs(0), and any other peer gets 0.
  uint32_t length, elapsed;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FDelayNextCmdMs == 0) return 0;
    length = FDelayNextCmdMs;
    elapsed = TicksSince(FDelayNextCmdStartTime);
  }
  if (elapsed < length) {
    uint32_t remaining = length - elapsed;
    Log(FLogId, "TQX_BaseDevice.GetDelayNextCmdMs=" + std::to_string(remaining) + " Device=" + ToString());
    return remaining;
  }
  if (FPeerType.load() == ptColdfire) {
    Log(FLogId, "TQX_BaseDevice.GetDelayNextCmdMs report missing 1 Device=" + ToString());
    return 1;
  }
  return 0;
}

void TQX_BaseDevice::SetDelayNextCmdMs(uint32_t ms) {
  Log(FLogId, "TQX_BaseDevice.SetDelayNextCmdMs " + std::to_string(ms) + " Device=" + ToString());
  // A non-zero ms restarts the window from now, even while another window is running.
  if (ms != 0) {
    std::lock_guard<std::mutex> lock(FStateLock);
    FDelayNextCmdMs = ms;
    FDelayNextCmdStartTime = GetTicks();
    return;
  }
  Log(FLogId, "TQX_BaseDevice.SetDelayNextCmdms delay finished Device=" + ToString());
  std::lock_guard<std::mutex> lock(FStateLock);
  FDelayNextCmdMs = 0;
}

void TQX_BaseDevice::ResetDevice() {}

void TQX_BaseDevice::QuitError() {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FErrorCode = QX_No_Err;
    FSystemLastError = 0;
    FErrorMessage.clear();
  }
  OnErrorCleared();
}

std::string TQX_BaseDevice::DeviceRead(uint8_t len) {
  // A length of 0 returns at once, without touching the ring, checking the port or waiting.
  if (len == 0) return {};
  std::string r = FReceiveBuffer->ReadAnsiString(len);
  if (!r.empty()) return r;
  // CheckDeviceClosed runs before the wait, so a closed port records its error and the wait is
  // skipped rather than lasting ReadTimeoutMs.
  CheckDeviceClosed();
  // The second read is the only retry. With the shared event, a write into another device's ring
  // also wakes this wait, so the retry can still come back empty.
  if (ErrorCode() == QX_No_Err && FBlockingIO.load() && WaitReceiveEvent()) r = FReceiveBuffer->ReadAnsiString(len);
  return r;
}

// The qualified call does not go through the virtual table, so a subclass's DeviceRead override is
// not used here.
std::string TQX_BaseDevice::DeviceReadAnsi(uint8_t len) { return TQX_BaseDevice::DeviceRead(len); }

std::string TQX_BaseDevice::ToolsRead(uint8_t len) { return FToolsBuffer->ReadAnsiString(len); }

bool TQX_BaseDevice::ConfirmPeekedData(uint16_t len) { return FReceiveBuffer->ConfirmPeekedData(len); }

std::string TQX_BaseDevice::PeekAnsi(uint32_t len) {
  if (len == 0) return {};
  std::string r = FReceiveBuffer->PeekAnsiString(len);
  if (!r.empty()) return r;
  CheckDeviceClosed();
  if (ErrorCode() == QX_No_Err && FBlockingIO.load() && WaitReceiveEvent()) r = FReceiveBuffer->PeekAnsiString(len);
  return r;
}

bool TQX_BaseDevice::PeekChar(char& Zeichen) {
  if (FReceiveBuffer->PeekChar(Zeichen)) return true;
  CheckDeviceClosed();
  if (ErrorCode() == QX_No_Err && FBlockingIO.load() && WaitReceiveEvent()) return FReceiveBuffer->PeekChar(Zeichen);
  return false;
}

std::string TQX_BaseDevice::PeekData(uint32_t len) { return TQX_BaseDevice::PeekAnsi(len); }

bool TQX_BaseDevice::TakeFrame(std::string& head, std::string& frame, uint32_t headLen, FrameLength frameLength,
                               uint32_t, FrameTake take, void* context, uint32_t& taken) {
  // The outputs are reset first, so every early return reports taken 0. Example: headLen 3 and a
  // frame length of 20: with 12 bytes buffered, frame is left 12 long and nothing is consumed;
  // with 20 bytes buffered, take decides.
  taken = 0;
  frame.clear();
  head = PeekData(headLen);
  if (head.size() < headLen) return true;
  const uint32_t n = frameLength(head.data());
  // A length shorter than the head is not a frame, so nothing is consumed.
  if (n < headLen) return true;
  frame = PeekData(n);
  if (frame.size() < n) return true;
  // take's answer is capped at n, so no byte after the frame is consumed on this path.
  const uint32_t use = std::min(take(context, head, frame, n), n);
  if (use == 0) return true;
  if (!ConfirmPeekedData(static_cast<uint16_t>(use))) return false;
  taken = use;
  return true;
}

namespace {
// The rest of ReadFrame once the head is there.
void ReadFrameRest(TQX_BaseDevice& dev, std::string& out, uint32_t headLen, TQX_BaseDevice::FrameLength frameLength) {
  const uint32_t n = frameLength(out.data());
  // A frame longer than 255 bytes does not fit DeviceReadAnsi's uint8_t length, so out keeps only
  // the head. An incomplete read also leaves the head in place.
  if (n < headLen || n > UINT8_MAX) return;
  std::string whole = dev.DeviceReadAnsi(static_cast<uint8_t>(n));
  if (whole.size() == n) out = std::move(whole);
}
}  // namespace

void TQX_BaseDevice::ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength) {
  // The head is only peeked; ReadFrameRest then reads the whole frame from its first byte.
  out = PeekAnsi(headLen);
  if (out.size() < headLen) return;
  ReadFrameRest(*this, out, headLen, frameLength);
}

bool TQX_BaseDevice::TakeFrameFromRing(std::string& head, std::string& frame, uint32_t headLen,
                                       FrameLength frameLength, uint32_t lookAhead, FrameTake take, void* context,
                                       uint32_t& taken) {
  // PeekFrame peeks, decides and consumes in one ring step. Any result other than Whole falls back
  // to the peek-based TakeFrame, which applies the read rule and gets no look-ahead.
  if (FReceiveBuffer->PeekFrame(frame, headLen, frameLength, lookAhead, take, context, &taken) ==
      TCircularBuffer::FrameFound::Whole) {
    // head gets the frame's first headLen bytes, the same bytes the fallback would have peeked.
    head.assign(frame, 0, headLen);
    return true;
  }
  return TQX_BaseDevice::TakeFrame(head, frame, headLen, frameLength, 0, take, context, taken);
}

void TQX_BaseDevice::ReadFrameFromRing(std::string& out, uint32_t headLen, FrameLength frameLength) {
  switch (FReceiveBuffer->ReadFrame(out, headLen, frameLength)) {
    case TCircularBuffer::FrameFound::Whole:
      return;
    // The ring left the head in out. ReadFrameRest reads all n bytes, head included, from the
    // ring.
    case TCircularBuffer::FrameFound::Head:
      ReadFrameRest(*this, out, headLen, frameLength);
      return;
    case TCircularBuffer::FrameFound::None:
      TQX_BaseDevice::ReadFrame(out, headLen, frameLength);
      return;
  }
}

void TQX_BaseDevice::GetBufferAmounts(uint32_t& amount, uint32_t& highAmount) {
  FReceiveBuffer->GetAmounts(amount, highAmount);
}

bool TQX_BaseDevice::IsEqual(const TQX_BaseDevice* item) const { return item == this; }

std::string TQX_BaseDevice::ToString() const { return "TQX_BaseDevice"; }

std::string TQX_BaseDevice::COMName() const {
  std::string path = DevicePath();
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // This is a starts-with test on the base name. Example: "/dev/ttyUSB1" gives "ttyUSB1",
  // "/dev/hidraw0" gives empty, and a path without '/' is tested as a whole.
  return base.rfind("tty", 0) == 0 ? base : std::string();
}

// ---- Other operations

std::string TQX_BaseDevice::ToolsReadAll() {
  // The total is taken once, so bytes that arrive during the loop are left for the next call.
  // Pieces are at most 255 bytes because ToolsRead takes a uint8_t: 600 bytes are read as 255, 255
  // and 90.
  uint32_t total = FToolsBuffer->Amount();
  std::string result;
  while (result.size() < total) {
    uint32_t piece = std::min<uint32_t>(255, total - static_cast<uint32_t>(result.size()));
    std::string s = ToolsRead(static_cast<uint8_t>(piece));
    if (s.empty()) break;
    result += s;
  }
  return result;
}

bool TQX_BaseDevice::WaitReceiveEvent() {
  switch (FReceiveEvent->wait(FReadTimeoutMs.load())) {
    case platform::WaitResult::Signaled:
      return true;
    case platform::WaitResult::Timeout:
      return false;
    case platform::WaitResult::Error:
      break;
  }
  // The system error number is fetched before the logging below runs.
  SetSystemErrorCode(static_cast<uint32_t>(platform::LastErrorNumber()), "WaitReceiveEvent: WaitEvent failed");
  LogError(FLogId, "###################   " + ErrorMessage() + "  #####################");
  return false;
}

void TQX_BaseDevice::WaitSleep(int ms) {
  // A negative ms counts as 0, so only the log line is written. Each sleep is capped at 10 ms and
  // at the time left: with ms 25 and exact sleeps, the slices are 10, 10 and 5.
  const uint32_t wanted = ms > 0 ? static_cast<uint32_t>(ms) : 0;
  const uint32_t start = GetTicks();
  for (uint32_t elapsed = TicksSince(start); elapsed < wanted; elapsed = TicksSince(start))
    platform::clock().sleepMs(std::min(kWaitSleepSliceMs, wanted - elapsed));
  Log(FLogId, "TQX_BaseDevice.WaitSleep(" + std::to_string(ms) + ") finished");
}

bool TQX_BaseDevice::IsUSBDevice() const {
  TQX_DeviceType t = FDevType.load();
  return t == QX_HID || t == QX_CDC;
}

void TQX_BaseDevice::IncReportCounter() { ++FReportCounter; }

void TQX_BaseDevice::CheckTimeStampBytes(const std::string& ansi) {
  // Once the start state is decided, later blocks are not examined.
  if (FDeviceStartState.load() != ds_unknown) return;
  size_t pos = ansi.find(kCounterReportPattern);
  if (pos == std::string::npos) return;
  size_t stamp = pos + kCounterReportPattern.size();
  // A counter report cut by the end of the block decides nothing yet.
  if (ansi.size() - stamp < 4) return;
  std::string bytes = ansi.substr(stamp, 4);
  Log(FLogId, "TQX_BaseDevice.CheckTimeStampBytes Timestamp found " + AnsiToHex(bytes));
  SetDeviceStartState(bytes == std::string("\0\0\0\x01", 4) ? ds_ColdStart : ds_WarmStart);
}

std::unique_ptr<TQX_DeviceInfo> TQX_BaseDevice::GetDeviceInfo() const {
  uint32_t serial = FSerialNumberValue.load();
  // 0xFFFFFFFF is the field's initial value, meaning no serial number has been set.
  if (serial == 0xFFFFFFFFu) return nullptr;
  auto info = std::make_unique<TQX_DeviceInfo>();
  info->SetSerialNumber(serial);
  info->SetPeerType(FPeerType.load());
  info->SetHardFeature(FHardFeature32.load());
  return info;
}

// ---- Error state

TQX_Result TQX_BaseDevice::ErrorCode() const { return FErrorCode.load(); }

std::string TQX_BaseDevice::ErrorMessage() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FErrorMessage;
}

uint32_t TQX_BaseDevice::SystemLastError() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FSystemLastError;
}

TQX_DeviceError TQX_BaseDevice::GetError() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return {FErrorCode.load(), FErrorMessage, FSystemLastError};
}

TQX_DeviceError TQX_BaseDevice::takeError() {
  TQX_DeviceError e;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    // The message is moved out and every field is reset under one lock, so a concurrent SetError
    // lands wholly before or wholly after the take.
    e = {FErrorCode.load(), std::move(FErrorMessage), FSystemLastError};
    FErrorCode = QX_No_Err;
    FErrorMessage.clear();
    FSystemLastError = 0;
  }
  // Only a taken error is a QuitError; an empty take changes nothing.
  if (e.Code != QX_No_Err) OnErrorCleared();
  return e;
}

void TQX_BaseDevice::SetErrorCode(TQX_Result code) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FErrorCode = code;
}

void TQX_BaseDevice::SetError(TQX_Result code, const std::string& msg) { SetError(code, msg, 0); }

void TQX_BaseDevice::SetError(TQX_Result code, const std::string& msg, uint32_t systemLastError) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FErrorCode = code;
  FErrorMessage = msg;
  FSystemLastError = systemLastError;
}

void TQX_BaseDevice::SetSystemError(uint32_t LastError, const std::string& TextHeader, const std::string& TextContent) {
  // The message is built before locking, so only the assignments happen under the leaf lock.
  // Example: header "Open", 13 and content "Permission denied" give "Open: (13)=Permission
  // denied".
  std::string msg = TextHeader + ": (" + std::to_string(LastError) + ")=" + TextContent;
  std::lock_guard<std::mutex> lock(FStateLock);
  FSystemLastError = LastError;
  FErrorCode = QX_System_Err;
  FErrorMessage = std::move(msg);
}

void TQX_BaseDevice::SetSystemErrorCode(uint32_t LastError, const std::string& Text) {
  SetSystemError(LastError, Text, platform::SystemErrorText(static_cast<int>(LastError)));
}

void TQX_BaseDevice::SetSystemError(const std::string& Text) {
  SetSystemErrorCode(static_cast<uint32_t>(platform::LastErrorNumber()), Text);
}

// ---- Properties

std::string TQX_BaseDevice::DevicePath() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FDevicePath;
}

void TQX_BaseDevice::SetDevicePath(const std::string& v) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FDevicePath = v;
}

std::string TQX_BaseDevice::FPGAVersion() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FFPGAVersion;
}

std::string TQX_BaseDevice::UserConnected() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FUserConnected;
}

std::string TQX_BaseDevice::FlashVariables() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FFlashVariables;
}

void TQX_BaseDevice::SetFlashVariables(const std::string& v) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FFlashVariables = v;
}

TFormatSettings TQX_BaseDevice::FormatSettings() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FFormatSettings;
}

void TQX_BaseDevice::SetFormatSettings(const TFormatSettings& v) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FFormatSettings = v;
}

// The port counts as opened while unread bytes remain, so a reader can still drain the ring after
// the port has closed.
bool TQX_BaseDevice::PortIsOpened() { return FPortIsOpened.load() || BufferAmount() > 0; }

bool TQX_BaseDevice::ReceiveBufferCleared() { return FReceiveBuffer->BufferCleared(); }

// Example: 3 stays 3, while 0 or 7 become 255.
void TQX_BaseDevice::SetUserID(uint8_t Value) { FUserID = (Value >= 1 && Value <= 4) ? Value : 255; }

void TQX_BaseDevice::SetContextTool(bool Value) {
  bool old = FContextTool.load();
  // Setting the current mode again returns before any close, so the connection is kept.
  if (old == Value) return;
  Log(FLogId, std::string("TQX_BaseDevice.ContextTool: old=") + BoolText(old) + ", new=" + BoolText(Value));
  // Whether the port was open is read before ClosePort, so only a port that was open is opened
  // again, now in the new mode.
  const bool wasOpen = FPortIsOpened.load();
  // A network device must not wait for the device's goodbye here.
  if (FDevType.load() == QX_Remote) FForcedClose = true;
  ClosePort();
  // The mode is stored between the close and the open, so OpenPort sees the new value.
  FContextTool = Value;
  if (wasOpen) {
    // The caller sees the outcome in PortIsOpened and the error state.
    std::string ignored;
    OpenPort(ignored);
  }
}

void TQX_BaseDevice::SetDemoData(bool Value) {
  if (FDemoData.load() == Value) return;
  Log(FLogId, "TQX_BaseDevice.SetDemoData: Wechsel reale Daten - Demodaten, lösche Empfangspuffer");
  // The ring is cleared before the flag changes, so bytes from the old source are not read as
  // coming from the new one.
  FReceiveBuffer->Clear();
  FDemoData = Value;
}

void TQX_BaseDevice::SetDoResetEvent(bool Value) {
  FDoResetEvent = Value;
  FReceiveBuffer->SetDoResetEvent(Value);
  FToolsBuffer->SetDoResetEvent(Value);
}

// ---- Checks a read loop repeats

void TQX_BaseDevice::QuietRepeat(const std::function<void()>& check) {
  TLogHold hold;
  check();
  if (!hold.Holding()) return;  // inside another repeat: that one judges
  std::string said = hold.Text();
  std::lock_guard<std::mutex> lock(FRepeatLock);
  // Text identical to the last repeat's is dropped. An empty text is never dropped and clears what
  // is remembered, so after a quiet repeat the next text is written in full.
  if (!said.empty() && said == FRepeatLines) {
    hold.Drop();
    return;
  }
  FRepeatLines = std::move(said);
}

void TQX_BaseDevice::ForgetRepeat() {
  std::lock_guard<std::mutex> lock(FRepeatLock);
  FRepeatLines.clear();
}
