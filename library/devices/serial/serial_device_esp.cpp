// TQX_SerialDevice::ESPRead: the serial thread's half of an ESP peer. One
// call completes at most one frame from the port, sorts it and delivers it;
// during the recovery of a lost link it asks the device to repeat from the
// last buffer address that arrived and drops frames until that one comes.
#include "core/byte_string.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"
#include "library/devices/serial/serial_device.h"
#include "library/devices/serial/serial_wire.h"
#include "transports/usb/usb_wire.h"

namespace {

// SerialEspRoute receives a flag that is true for firmware numbers below this one; for example,
// 108 gives true and 109 gives false.
constexpr int kFirstFirmwareWithNvs = 109;

}  // namespace

// Returns only what this one read produced, not the buffer total. ESPFill takes a zero as "nothing
// came". The count is narrowed to one byte before the read.
size_t TQX_SerialDevice::ESPReadMore(size_t k) {
  std::string got;
  SerialReadAnsi(static_cast<uint8_t>(k), got);
  if (FLowLevelLog.load())
    Log(FLogId, FDbgTag + ".ESPRead Received(" + std::to_string(got.size()) + "): " + AnsiToHex(got));
  FremainingData += got;
  return got.size();
}

// Three outcomes, with want 10 and 4 bytes buffered. The port is asked for 6. If all 6 arrive, the
// result is Complete. If only 3 arrive, the result is Short and the 7 bytes stay buffered for the
// next call. If none arrive, the result is Dropped and the buffer is emptied.
TQX_SerialDevice::TESPFill TQX_SerialDevice::ESPFill(size_t want, const char* failedText, const char* systemErrorText,
                                                      bool hexOnlyWhenData) {
  // Bytes left by an earlier short read are used before the port is touched again.
  if (FremainingData.size() >= want) return TESPFill::Complete;
  if (ESPReadMore(want - FremainingData.size()) == 0) {
    // Nothing came: the part assembled so far is dropped.
    const std::string hex = AnsiToHex(FremainingData);
    LogError(FLogId, failedText + hex);
    // The hex dump line is skipped only when the flag is set and nothing had been assembled.
    if (!hexOnlyWhenData || !FremainingData.empty()) Log(FLogId + 1, hex);
    FremainingData.clear();
    return TESPFill::Dropped;
  }
  if (FremainingData.size() >= want) return TESPFill::Complete;
  ESPShortRead(systemErrorText, hexOnlyWhenData);  // the bytes stay for the next call
  return TESPFill::Short;
}

void TQX_SerialDevice::ESPShortRead(const char* text, bool hexOnlyWhenData) {
  // Only system-class errors are logged here. Of those, only an invalid handle goes on to end the
  // thread.
  if (ErrorCode() != QX_System_Err) return;
  LogError(FLogId, text + ErrorMessage());
  if (FLastIoFail.load() == platform::IoFail::InvalidHandle) ESPTerminateOnInvalidHandle(hexOnlyWhenData);
}

void TQX_SerialDevice::ESPTerminateOnInvalidHandle(bool hexOnlyWhenData) {
  LogError(FLogId, "TQX_SerialDevice.ESPRead invalid handle -> terminate thread");
  // The dump is written whether or not this call ended the thread. The terminated line is written
  // only when DropThread reports it did.
  const bool dropped = DropThread();
  if (!hexOnlyWhenData || !FremainingData.empty()) Log(FLogId + 1, AnsiToHex(FremainingData));
  if (dropped) LogTerminated();
}

void TQX_SerialDevice::ESPRead() {
  const size_t headerSize = kEspHeaderSize;
  // 1. The header.
  if (ESPFill(headerSize, "TQX_SerialDevice.ESPRead Header failed -> ignore FremainingData=",
              "TQX_SerialDevice.ESPRead QX_System_Err ", false) != TESPFill::Complete)
    return;
  // 2./3. A header must begin with the magic and announce at most 24 values;
  // otherwise the stream is searched for the next magic.
  TESPFrame frame;
  for (;;) {
    // The header counts as starting with the magic if either the parse reports success or the
    // parsed frame carries it.
    const bool magic = ESPFrameFromAnsi(frame, FremainingData, true) || HasESPMagic(frame);
    if (magic && frame.ValueCount <= kEspMaxValueCount) break;
    const std::string head = FremainingData.substr(0, 4);
    if (!magic) {
      LogError(FLogId, FDbgTag + ".ESPRead: TransmitReport Magic missing found=" + Latin1ToUtf8(head) + "=0x" +
                           AnsiToHex(head) + " expected=" + std::string(kEspMagic));
    } else {
      LogError(FLogId, FDbgTag + ".ESPRead: TransmitReport invalid ValueCount=" + std::to_string(frame.ValueCount));
    }
    // The search starts at offset 1 so the rejected head is passed over. A frame with a valid
    // magic but a bad count would otherwise be found again at 0 and the loop would never advance.
    const size_t p = FremainingData.find(kEspMagic.data(), 1, kEspMagic.size());
    if (p == std::string::npos) {
      const std::string hex = AnsiToHex(FremainingData);
      LogError(FLogId, FDbgTag + ".ESPRead: TransmitReport no Magic found in " + hex);
      Log(FLogId + 1, hex);
      FremainingData.clear();
      return;
    }
    // The logged position is one-based.
    Log(FLogId, FDbgTag + ".ESPRead: TransmitReport Magic on pos=" + std::to_string(p + 1));
    Log(FLogId + 1, AnsiToHex(FremainingData.substr(0, p)));
    // Everything before the found magic is discarded. The loop then refills the header and checks
    // it again.
    FremainingData.erase(0, p);
    if (ESPFill(headerSize, "TQX_SerialDevice.ESPRead Header failed -> ignore FremainingData=",
                "TQX_SerialDevice.ESPRead Header QX_System_Err ", true) != TESPFill::Complete)
      return;
  }
  // 4. The values, one read per call.
  const size_t size = static_cast<size_t>(ESPFrameSize(frame));
  const TESPFill values = ESPFill(size, "TQX_SerialDevice.ESPRead Values failed -> ignore FremainingData=",
                                  "TQX_SerialDevice.ESPRead Values QX_System_Err ", false);
  // A resume request is out and the lost frame was the awaited address. Clearing FRecoverSend
  // makes ESPResumption send the request again on the next report.
  if (values == TESPFill::Dropped && FRecoverNeeded.load() && FRecoverSend.load() &&
      ESPFrameBufferPtr(frame) == FPeerRepeatAddr.load()) {
    // The awaited frame itself was lost: ask again with the next report.
    LogError(FLogId, FDbgTag + ".ESPRead: BufferPtr=RepeatAddr -> repeat resumption address");
    FRecoverSend = false;
  }
  if (values != TESPFill::Complete) return;
  // 5. A whole frame.
  const std::string bytes = FremainingData.substr(0, size);
  ESPFrameFromAnsi(frame, bytes, false);
  // A full frame cancels any pending skip of an empty read, so a later empty read counts again.
  FignoreNextEmptyReport = false;
  const bool opt = FFlagVersion.load() != 0;
  // This flag chooses redaction in every log text below and in the tools answer log during
  // delivery.
  const bool secret = EspFrameIsSecret(frame) || (FPendingSecret && IsFrameQorV(frame));
  if (FLowLevelLog.load()) Log(FLogId, FDbgTag + ".ESPRead Report=" + EspFrameLogText(frame, opt, secret));
  Log(FLogId + 1, EspFrameLogLine(frame, secret));

  // 6. Sorting.
  const TSerialEspRoute route = SerialEspRoute(frame, FReadHardFeatureRequested.load(),
                                               FFirmwareVersionNumber.load() < kFirstFirmwareWithNvs, FOpt7019.load());
  switch (route) {
    case TSerialEspRoute::ToolsAnswer:
    case TSerialEspRoute::HardFeatureAnswer:
      if (FLowLevelLog.load()) Log(FLogId, "Tools: tReport=" + EspFrameLogText(frame, opt, secret));
      break;
    case TSerialEspRoute::HardFeatureReport:
      Log(FLogId, FDbgTag + ".ESPRead response to readHardFeature");
      break;
    case TSerialEspRoute::Debug:
      if (FLowLevelLog.load()) Log(FLogId, "Debug" + ESPFrameValuesText(frame));
      Log(FLogId + 2, ESPFrameText(frame, opt));
      break;
    // The buffer is cleared first, then marked as ignored. Delivery does nothing for this route.
    case TSerialEspRoute::BufferCleared:
      ReceiveBuffer().Clear();
      Log(FLogId, FDbgTag + ".ESPRead: TransmitReport BufferCleared");
      ReceiveBuffer().SetReceivedDataIgnored();
      break;
    case TSerialEspRoute::HardFeatureNvs:
    case TSerialEspRoute::Report: {
      const int u = ESPFrameUserID(frame);
      // Values above 4 are only logged. FCFuserID keeps its previous value.
      if (u > 4) {
        LogError(FLogId, FDbgTag + ".ESPRead: TransmitReport invalid userId=0x" + IntToHex(static_cast<uint32_t>(u), 2));
      } else if (static_cast<uint8_t>(u) != FCFuserID.load()) {
        FCFuserID = static_cast<uint8_t>(u);
        Log(FLogId, FDbgTag + ".ESPRead: Device-UserID=" + std::to_string(u));
      }
      // While recovering, a frame that is not the awaited one returns before delivery;
      // ESPResumption has already emptied the buffer. Otherwise each report's next address is kept
      // as the point to resume from if the link is lost.
      if (FRecoverNeeded.load()) {
        if (!ESPResumption(frame, size)) return;
      } else {
        FPeerRepeatAddr = ESPFrameNextBufferPtr(frame);
      }
      // A checksum mismatch is only logged. The frame is still delivered.
      const std::string check = ESPFrameChecksumText(frame);
      if (!check.empty()) LogError(FLogId, FDbgTag + ".ESPRead CheckSum failed " + check);
      break;
    }
  }
  // 7. Delivery.
  ESPDeliver(frame, bytes, route, secret);
  // 8.
  FremainingData.clear();
}

// Example: awaited is 0x01000. A frame at 0x00F00 sends the resume command once and is dropped. A
// later frame at 0x01200 after the request clears FRecoverSend, so the following frame sends it
// again. A frame at 0x01000 ends recovery, is delivered, and stores its next address.
bool TQX_SerialDevice::ESPResumption(const TESPFrame& frame, size_t size) {
  const uint32_t bp = ESPFrameBufferPtr(frame);
  const uint32_t awaited = FPeerRepeatAddr.load();
  Log(FLogId, FDbgTag + ".ESPRead: BufferPtr=" + IntToHex(bp, 5) + " RepeatAddr=" + IntToHex(awaited, 5));
  if (bp == awaited) {
    Log(FLogId, FDbgTag + ".ESPRead: resumption address reached");
    FRecoverNeeded = false;
    FRecoverSend = false;
    ResetErrorDataTransferInterrupted();
    FPeerRepeatAddr = ESPFrameNextBufferPtr(frame);
    // One empty read right after recovery is then ignored rather than starting an outage.
    FignoreNextEmptyReport = true;
    return true;
  }
  bool sentNow = false;
  if (!FRecoverSend.load()) {
    Log(FLogId, FDbgTag + ".ESPRead: set resumption address " + IntToHex(awaited, 5));
    DeviceWrite(SerialResumeCommand(awaited));
    FRecoverSend = true;
    sentNow = true;
  }
  Log(FLogId, FDbgTag + ".ESPRead: ignore report(" + std::to_string(size) + "): " +
                  (EspFrameIsSecret(frame) ? std::string(kRedactionMask) : AnsiToHex(FremainingData.substr(0, size))));
  FremainingData.clear();
  // sentNow keeps the request just sent from being marked for repeating within the same call.
  if (!sentNow && bp > awaited) {
    LogError(FLogId, FDbgTag + ".ESPRead: BufferPtr > RepeatAddr -> repeat resumption address");
    FRecoverSend = false;
  }
  return false;
}

void TQX_SerialDevice::ESPDeliver(const TESPFrame& frame, const std::string& bytes, TSerialEspRoute route,
                                  bool secret) {
  // Both hard-feature routes share this. If the payload is too short, nothing changes and the
  // request flag stays set.
  auto takeHardFeature = [this, &frame]() {
    uint32_t w = 0;
    if (!EspHardFeatureWord(frame, w)) {
      // A word needs 4 payload bytes; the request stays outstanding.
      LogError(FLogId, FDbgTag + ".ESPRead HardFeature payload too short (" +
                           std::to_string(ESPFramePayloadText(frame).size()) + ") -> ignored");
      return;
    }
    // The word first: whoever sees the line finds the word set.
    SetHardFeature32(w);
    // Clearing the request flag changes how later frames are routed.
    FReadHardFeatureRequested = false;
    Log(FLogId, FDbgTag + ".ESPRead HardFeature Received 0x" + IntToHex(w, 8));
  };
  switch (route) {
    case TSerialEspRoute::ToolsAnswer:
    case TSerialEspRoute::HardFeatureAnswer: {
      const std::string p = ESPFramePayloadText(frame);
      if (FLowLevelLog.load()) {
        // A secret frame is fully masked unless a secret is pending. In that case
        // RedactedToolsAnswerHex chooses what to hide.
        const std::string hex = secret && !FPendingSecret ? std::string(kRedactionMask)
                                                          : RedactedToolsAnswerHex(p, FPendingSecret);
        Log(FLogId, FDbgTag + ".ESPRead ToolsData Received(" + std::to_string(ESPFramePayloadSize(frame)) + "->" +
                        std::to_string(p.size()) + "): " + hex);
      }
      if (route == TSerialEspRoute::HardFeatureAnswer) {
        takeHardFeature();
      } else {
        ToolsBuffer().WriteAnsiString(p);
        // Once the tools answer is buffered, the pending secret ends, so later Q or V frames are
        // no longer treated as secret.
        FPendingSecret.reset();
      }
      break;
    }
    case TSerialEspRoute::Debug:
    case TSerialEspRoute::BufferCleared:
      break;
    case TSerialEspRoute::HardFeatureNvs:
      // With low-level logging on, ESPReadMore already logged these bytes chunk by chunk.
      if (!FLowLevelLog.load())
        Log(FLogId, FDbgTag + ".ESPRead Received(" + std::to_string(bytes.size()) + "): " + AnsiToHex(bytes));
      takeHardFeature();
      // The frame also reaches the receive buffer only when FOpt7019 is set.
      if (FOpt7019.load()) ESPWriteReport(bytes);
      break;
    case TSerialEspRoute::HardFeatureReport:
    case TSerialEspRoute::Report:
      ESPWriteReport(bytes);
      break;
  }
}

void TQX_SerialDevice::ESPWriteReport(const std::string& bytes) {
  // On overflow the error is set, the buffer is emptied and this frame is written again. The
  // newest frame is kept at the cost of older ones.
  if (!ReceiveBuffer().WriteAnsiString(bytes)) {
    const std::string msg = "SerialDevice: Receive buffer overflow, buffer cleared";
    SetError(QX_Err_ReceiveBufferOverflow, msg);
    LogError(FLogId, msg);
    ReceiveBuffer().Clear();
    ReceiveBuffer().WriteAnsiString(bytes);
  }
  // Every delivered frame goes to the capture whole, exactly once, whether or not the buffer
  // overflowed.
  SaveBinaryData(bytes);
}
