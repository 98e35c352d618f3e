// The port thread's two readers: ReadCDCBlock (ColdFire owner) and ReadESP
// (ESP owner), with the empty-read rule they share.
#include <cstdio>
#include <exception>

#include "core/byte_string.h"
#include "core/frames/legacy_frame.h"
#include "core/log/log.h"
#include "core/number_text.h"
#include "core/log/redact.h"
#include "core/readers/esp_version.h"
#include "core/text_utils.h"
#include "core/wire_constants.h"
#include "transports/usb/usb_device.h"
#include "transports/usb/usb_thread.h"

namespace {

bool ValidSlot(int u) { return u >= 1 && u <= 4; }

}  // namespace

// ---- Shared --------------------------------------------------------------------------------

// A failed read ends the thread with the owner's error state set. A read that
// failed because the thread is being ended from outside (its port woken for a
// forced end) is no link loss: nothing is recorded. Returns true when the
// thread is to stop reading.
bool TQX_UsbThread::ReadFailed(const platform::IoError& err, const char* header, const std::string& logPrefix,
                               const std::string& logSuffix, TQX_UsbDevice* alsoLogTo) {
  // Set when the thread is being ended from outside: Terminate() wakes the blocked read, so this
  // failure is the forced end and not a lost link, and no error is recorded.
  if (FTerminated.load()) return true;
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  // The owner's error state is set first so that its ErrorMessage() below already holds the text
  // just built. FErrorMessage then copies it under FErrorLock, a leaf lock taken while FLockObj is
  // held, as the lock order allows.
  FOwner->SetSystemError(static_cast<uint32_t>(err.errnoValue), header, err.text);
  LogTo(alsoLogTo, logPrefix + FOwner->ErrorMessage() + logSuffix, true);
  FLastError = static_cast<uint32_t>(err.errnoValue);
  {
    std::lock_guard<std::mutex> elock(FErrorLock);
    FErrorMessage = FOwner->ErrorMessage();
  }
  // Every path returns true, so a caller that gets here always stops reading.
  EndThread();
  return true;
}

void TQX_UsbThread::EmptyRead(bool esp) {
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  const char* who = esp ? "TQX_UsbThread.ReadESPNoReceive: " : "ReadCDCBlock: ";
  // An empty read while commands are still queued is only logged. It does not count toward the
  // time-out limit and never ends the thread.
  if (!FCmdList.empty()) {
    LogError(FLogId, esp ? "TQX_UsbThread.ReadESPNoReceive: pending commands"
                         : "ReadCDCBlock: nothing received, but pending commands");
    return;
  }
  // Records kErrTimeout and the reader's text as the thread's error, logs it, and ends the loop.
  auto terminate = [&](bool asError) {
    const std::string text = esp ? "TQX_UsbThread.ReadESPNoReceive: terminate Thread"
                                 : "ReadCDCBlock: nothing received, terminate Thread";
    FLastError = kErrTimeout;
    {
      std::lock_guard<std::mutex> elock(FErrorLock);
      FErrorMessage = text;
    }
    asError ? LogError(FLogId, "QX_UsbThread: " + text) : Log(FLogId, "QX_UsbThread: " + text);
    EndThread();
  };
  // After a close the next empty read ends the thread at once, without counting. When
  // FTimeoutExpected is set, the end is logged as plain info rather than as an error.
  if (FTerminateOnTimeout.load()) {
    terminate(!FTimeoutExpected.load());
    return;
  }
  // While the owner reports a reference clock error, empty reads are not counted. The check is
  // made only while device objects remain.
  if (FDeviceCount > 0 && FOwner->ReferenceClockError()) {
    LogError(FLogId, std::string(who) + "timeout during reference clock error -> ignore");
    return;
  }
  // FTimeoutCount is reset to zero by every delivered block or frame, so only consecutive empty
  // reads add up. Example: with FTimeoutCountLimit 3, empty reads 1 to 3 are ignored and the
  // fourth in a row ends the thread.
  ++FTimeoutCount;
  if (FTimeoutCount <= FTimeoutCountLimit) {
    LogError(FLogId, std::string(who) + "timeout count =" + IntToText(FTimeoutCount) + " -> ignore");
    return;
  }
  terminate(true);
}

// ESP form of the empty-read rule; only the log texts differ from the ColdFire form.
void TQX_UsbThread::ReadESPNoReceive() { EmptyRead(true); }

// Binds a waiting device object to slot u: first one that asked for u (or was
// given u), scanning from the last; failing that one that asked for no slot
// (ESP: and was given none). Null when none qualifies. Lock held.
TQX_UsbDevice* TQX_UsbThread::BindSlot(int u, bool esp) {
  // Two passes, each from the back of FNewDevices, so the object that joined last wins. Example:
  // for [A (UserID 255, RegisterID 255), B (UserID 2)], u=2 takes B in the first pass, while u=3
  // finds nothing there and takes A in the second.
  TQX_UsbDevice* chosen = nullptr;
  size_t at = 0;
  for (size_t i = FNewDevices.size(); i-- > 0 && !chosen;) {
    TQX_UsbDevice* d = FNewDevices[i];
    if (d->UserID() == u || (d->UserID() == 255 && d->RegisterID() == u)) {
      chosen = d;
      at = i;
    }
  }
  for (size_t i = FNewDevices.size(); i-- > 0 && !chosen;) {
    TQX_UsbDevice* d = FNewDevices[i];
    if (d->RegisterID() == 255 && (!esp || d->UserID() == 255)) {
      chosen = d;
      at = i;
    }
  }
  if (chosen) {
    // The chosen object moves from FNewDevices into FDevices[u], so it is held by exactly one of
    // the two lists.
    FNewDevices.erase(FNewDevices.begin() + static_cast<std::ptrdiff_t>(at));
    FDevices[u] = chosen;
  }
  return chosen;
}

// Puts a frame of our own between two complete device frames; on overflow
// the ring is cleared first. Lock held.
bool TQX_UsbThread::InsertIntoRing(TQX_UsbDevice* target, const std::string& frame) {
  // On failure the ring is marked overflowed and cleared, and the frame is inserted again. The
  // result of that second insert is returned.
  if (target->ReceiveBuffer().InsertAnsiString(frame)) return true;
  target->SetBufferOverflow();
  const std::string text = "ReadCDCBlock: Receive buffer overflow, buffer cleared";
  {
    std::lock_guard<std::mutex> elock(FErrorLock);
    FErrorMessage = text;
  }
  LogTo(target, text, true);
  target->ReceiveBuffer().Clear();
  return target->ReceiveBuffer().InsertAnsiString(frame);
}

// Writes device data into the target's receive ring; on overflow the ring is
// cleared and the data written again. Lock held.
void TQX_UsbThread::WriteIntoRing(TQX_UsbDevice* target, const std::string& data, const char* overflowText) {
  // The second write's result is not checked. ESP callers pass no overflow text, so their overflow
  // is not logged.
  if (target->ReceiveBuffer().WriteAnsiString(data)) return;
  target->SetBufferOverflow();
  target->ReceiveBuffer().Clear();
  if (overflowText) LogTo(target, overflowText, true);
  target->ReceiveBuffer().WriteAnsiString(data);
}

// ---- ColdFire ----------------------------------------------------------------------------

void TQX_UsbThread::ReadCDCBlock() {
  try {
    std::string header;
    platform::IoError err;
    // A read that times out returns true with an empty header; only a real I/O failure returns
    // false.
    if (!FDevHandle.read(kCdcHeaderSize, header, err)) {
      ReadFailed(err, "Reading from USB failed", "### ", " ###", nullptr);
      return;
    }
    // Nothing arrived within the port's read time-out, so the empty-read rule applies.
    if (header.empty()) {
      EmptyRead(false);
      return;
    }
    TCDCHeader h;
    // A short header is padded with zeros only so its words can be logged. The block is then
    // dropped without reading a body. kErrBadData stays set, so the next good block first gets a
    // frames-lost frame (see the kErrBadData check further down).
    if (header.size() < kCdcHeaderSize) {
      std::string padded = header;
      padded.resize(kCdcHeaderSize, '\0');
      CDCParseHeader(padded, h, kCdcMaxBufferSize);
      const std::string text = "ReadCDCBlock: not enough bytes! requested=" + IntToText(kCdcHeaderSize) +
                               ", received=" + IntToText(header.size());
      FLastError = kErrBadData;
      {
        std::lock_guard<std::mutex> elock(FErrorLock);
        FErrorMessage = text;
      }
      LogError(FLogId, "### " + text + ", BlockData=" + CDCHeaderWordsText(h) + " ###");
      LogError(FLogId + 1, "CDC block unswapped=" + AnsiToHex(header));
      return;
    }
    // A nonzero result is a bad header, which includes a buffer size above kCdcMaxBufferSize. Its
    // body is not read.
    const int parsed = CDCParseHeader(header, h, kCdcMaxBufferSize);
    // Texts for the logs, built only when a line needs them.
    LazyText words([&] { return CDCHeaderWordsText(h); });
    if (parsed != 0) {
      Log(FLogId, "### CDC-Header-Block: " + words() + " ###");
      Log(FLogId, "### " + CDCHeaderText(h) + " ###");
      const std::string text = "ReadCDCBlock: CDC-Header-Block has bad format";
      FLastError = kErrBadData;
      {
        std::lock_guard<std::mutex> elock(FErrorLock);
        FErrorMessage = text;
      }
      LogError(FLogId, "### " + text + ", BlockData=" + words() + " ###");
      LogError(FLogId + 1, "CDC block=" + words());
      return;
    }

    // Routing through delivery under the lock: no device object can leave
    // while its data is on the way to it.
    std::lock_guard<std::recursive_mutex> lock(FLockObj);
    TQX_UsbDevice* owner = FOwner;
    // Tools data goes to the object recorded in FToolsDataDevice, else to the owner. The record is
    // used once and cleared here.
    const bool tools = CDCIsToolsData(h);
    TQX_UsbDevice* target = nullptr;
    int u = 0;
    bool ignore = false;
    if (tools) {
      Log(FLogId, "TQX_UsbThread.ReadCDCBlock ToolsData");
      target = FToolsDataDevice ? FToolsDataDevice : owner;
      u = target->UserID();
      FToolsDataDevice = nullptr;
    } else {
      // The bank number is the user slot. A header whose two pointers are both zero carries no
      // user, and u becomes kCdcNoUserSlot.
      u = CDCBankNumber(h);
      if (CDCPointerA(h) == 0 && CDCPointerB(h) == 0) {
        u = kCdcNoUserSlot;
        LogError(FLogId, "TQX_UsbThread.ReadCDCBlock CDC-Header-Block: no user -> $FF ###");
      }
      // When a slot is not bound yet, a waiting object is bound to it. If none qualifies, the
      // block is marked ignore: its body is still read below so the stream stays in step, and then
      // it is dropped.
      if (ValidSlot(u) && !FDevices[u]) {
        if (TQX_UsbDevice* d = BindSlot(u, false)) {
          Log(FLogId, "TQX_UsbThread.ReadCDCBlock FDevices[" + IntToText(u) + "]=" + d->ToUserString());
        } else {
          LogError(FLogId,
                   "TQX_UsbThread.ReadCDCBlock FDevices[" + IntToText(u) + "]=nil, aber FNewDevices NICHT gefunden");
          LogLists();
          ignore = true;
        }
      }
      // Data for no user slot goes to the first waiting object not already marked TooManyUsers. If
      // there is none, it is logged against the owner and dropped.
      if (u == kCdcNoUserSlot) {
        for (TQX_UsbDevice* d : FNewDevices)
          if (!d->TooManyUsers()) {
            target = d;
            break;
          }
        if (!target) {
          LogError(FLogId, "TQX_UsbThread.ReadCDCBlock userid = $FF, aber in FNewDevices NICHT gefunden");
          LogLists();
          target = owner;
          ignore = true;
        }
      } else {
        target = FDevices[u] ? FDevices[u] : owner;
      }
    }
    if (owner->LowLevelLog()) {
      for (const std::string& line : {"### CDC-Header-Block: " + words() + " ###", "### " + CDCHeaderText(h) + " ###",
                                      "### userid=" + IntToText(u) + " ###"}) {
        Log(FLogId, line);
        if (target->LowLevelLog() && target->LogId() != FLogId) Log(target->LogId(), line);
      }
    }

    if (!ignore) {
      Log(FLogId, "TQX_UsbThread.ReadCDCBlock target " + target->ToUserString());
      if (target->BinSaveRawData()) target->SaveBinaryData(header);
      // A block lost earlier (kErrBadData) is reported now. A frames-lost frame is inserted ahead
      // of this block's data, and the error is cleared.
      if (FLastError.load() == kErrBadData) {
        const std::string frame = BuildFramesLostFrame();
        Log(FLogId, "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + AnsiToHex(frame));
        FLastError = 0;
        {
          std::lock_guard<std::mutex> elock(FErrorLock);
          FErrorMessage.clear();
        }
        InsertIntoRing(target, frame);
      }
      // The first block for a slot gives a target that has no user id yet (255) the id u. A
      // different id is only logged.
      if (ValidSlot(u)) {
        if (target->UserID() == 255) {
          target->SetCFUserID(static_cast<uint8_t>(u));
          Log(FLogId, "### ReadCDCBlock: CF-UserID=" + IntToText(u));
        } else if (target->UserID() != u) {
          LogError(FLogId, "ReadCDCBlock target.UserID stimmt nicht, soll=" + IntToText(u) +
                               ", ist=" + IntToText(target->UserID()));
        }
      }
      // After a reopen the device resends from the stored resume point, so pointer B must equal
      // the byte count plus that point. Example: expected 0x1000 with a byte count of 0x20
      // requires found 0x1020. Anything else marks the reconnect as failed.
      if (target->IsReconnected() && CDCFlagBit3(h)) {
        const uint32_t found = CDCPointerBAddress(h);
        const uint32_t expected = target->PeerRepeatAddr();
        if (found != CDCByteCount(h) + expected) {
          LogTo(target, "RepeatAddress failed: expected=" + IntToHex(expected, 8) + ", found=" + IntToHex(found, 8), true);
          target->SetReconnectFailed(CDCBlockAligned(h), CDCFlagBit0(h));
        }
      }
      target->SetCFBufferAmount(CDCPointerDistance(h));
      if (owner->LowLevelLog())
        Log(FLogId, "### ReadCDCBlock: CF-UserBuffer amount " + IntToStrGrouped(static_cast<int32_t>(CDCPointerDistance(h)), '.'));
      // Flag bit 0 means the device cleared its buffer. The ring is cleared, the slot's
      // ignore-until-interrupted flag is dropped, and the ring is told that received data was
      // ignored.
      if (CDCFlagBit0(h)) {
        target->ReceiveBuffer().Clear();
        Log(FLogId, "ReadCDCBlock: BufferCleared");
        if (ValidSlot(u) && FIgnoreDataUntilStreamInterrupted[u]) {
          Log(FLogId, "ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted[" + IntToText(u) + "]");
          FIgnoreDataUntilStreamInterrupted[u] = false;
        }
        target->ReceiveBuffer().SetReceivedDataIgnored();
      }
      uint32_t value = 0;
      // A value carried in the header flags becomes a frame of its own, inserted ahead of the
      // block's data.
      if (CDCFlagValue(h, value)) {
        const std::string frame = BuildValueFrame(value);
        InsertIntoRing(target, frame);
        if (!target->BinSaveRawData()) target->SaveBinaryData(frame);
        Log(FLogId, "### ReadCDCBlock ChannelSelectionData added: " + AnsiToHex(frame));
      }
      if (CDCFlagBit5(h)) target->SetMultiUSB();
    }

    // The body: BufferSize bytes, at most kCdcMaxBufferSize (a larger one is
    // a bad header above).
    std::string body;
    // The body is read even for an ignored block, so that the next read starts at a header.
    if (!FDevHandle.read(CDCBufferSize(h), body, err)) {
      ReadFailed(err, "ReadCDCBlock: ReadFile CDC-Block failed", "### ", " ###", target);
      LogError(FLogId + 1, "CDC block=" + words());
      return;
    }
    // A tools answer may carry the password: its bytes never go to a log.
    const std::optional<TSecretRange> secret = tools ? FPendingSecret : std::nullopt;
    LazyText bodyHex([&] { return secret ? std::string(kRedactionMask) : AnsiToHex(body); });
    if (ignore) {
      LogError(FLogId, "ReadCDCBlock: ignore invalid data " + bodyHex());
      LogError(FLogId + 1, "ignore " + words() + "  " + bodyHex());
      return;
    }
    // A short body is dropped with kErrBadData set, and the resume point is not moved.
    if (body.size() < CDCBufferSize(h)) {
      const std::string text = "ReadCDCBlock: not enough bytes! requested=" + IntToText(CDCBufferSize(h)) +
                               ", received=" + IntToText(body.size());
      FLastError = kErrBadData;
      {
        std::lock_guard<std::mutex> elock(FErrorLock);
        FErrorMessage = text;
      }
      LogTo(target, "### " + text + ", BlockData=" + words() + " ###", true);
      LogError(FLogId + 1, "too less " + words() + "  " + bodyHex());
      return;
    }
    // Only a block read whole moves the resume point: after a short body the
    // device is asked, after a reopen, to send this block again.
    if (CDCFlagBit3(h)) target->SetPeerRepeatAddr(CDCPointerBAddress(h));
    if (target->BinSaveRawData()) target->SaveBinaryData(body);
    // The payload is ByteCount bytes from Offset inside the body. std::string::substr throws
    // std::out_of_range when Offset exceeds the body size, and the catch below logs that and
    // rethrows it.
    const std::string data = body.substr(CDCOffset(h), CDCByteCount(h));
    LazyText dataHex([&] { return RedactedToolsAnswerHex(data, secret); });
    if (LogWillWrite(FLogId + 1)) Log(FLogId + 1, words() + "  " + dataHex());
    if (data.empty()) return;
    // While the owner's start state is unknown, stream data is checked for time stamp bytes.
    if (!tools && owner->DeviceStartState() == ds_unknown) owner->CheckTimeStampBytes(data);

    // Tools data goes to the tools ring, never to the receive ring. A flash read in state 1 or 2
    // is carried on, and the pending secret ends because its answer has come.
    if (tools) {
      target->ToolsBuffer().WriteAnsiString(data);
      const int flash = target->StatusReadFlash();
      if (flash == 1 || flash == 2) target->TryReadFlash();
      FTimeoutCount = 0;
      FPendingSecret.reset();
      if (target->LowLevelLog())
        Log(target->LogId(), "### ReadCDCBlock ToolsData Received(" + IntToText(data.size()) + "): " + dataHex());
      return;
    }
    // While the slot waits for its stream to be interrupted, its data is dropped. A block with
    // flag bit 0 clears this wait (see the buffer-cleared step above).
    if (ValidSlot(u) && FIgnoreDataUntilStreamInterrupted[u]) {
      LogTo(target, "### ReadCDCBlock.IgnoreDataUntilStreamInterrupted[" + IntToText(u) + "] (" +
                        IntToText(data.size()) + "): " + dataHex());
      target->ReceiveBuffer().SetReceivedDataIgnored();
      return;
    }
    std::string deliver = data;
    // A too-many-users answer marks the target. When it is 37 bytes long, bytes 21 to 36 go to
    // SetUserConnected and only the first 21 bytes are delivered.
    if (IsTooManyUsersAnswer(deliver)) {
      target->SetTooManyUsers();
      Log(FLogId, "ReadCDCBlock: Too Many Users (" + target->ToUserString() + ")");
      if (deliver.size() == 37) {
        const std::string users = deliver.substr(21, 16);
        Log(FLogId, "ReadCDCBlock: Too Many Users connected=" + AnsiToHex(users));
        target->SetUserConnected(users);
        deliver.resize(21);
      }
    }
    WriteIntoRing(target, deliver, "ReadCDCBlock Buffer overflow -> Buffer cleared");
    // When raw blocks are not saved, the delivered data is saved instead.
    if (!target->BinSaveRawData()) target->SaveBinaryData(deliver);
    FTimeoutCount = 0;
  } catch (const std::exception& e) {
    LogException(FLogId, "TQX_UsbThread.ReadCDCBlock failed", e);
    throw;
  }
}

// ---- ESP -------------------------------------------------------------------------------------

bool TQX_UsbThread::ReadESP() {
  // Returns true when the caller should stop waiting: after a failed read, after an empty read, or
  // when a frame was delivered.
  FinBuffer.clear();
  platform::IoError err;
  if (!FDevHandle.read(kCdcMaxBufferSize, FinBuffer, err)) {
    ReadFailed(err, "Reading from USB failed", "TQX_UsbThread.ReadESP Buffer ", " ###", nullptr);
    return true;
  }
  if (FinBuffer.empty()) {
    ReadESPNoReceive();
    return true;
  }
  std::lock_guard<std::recursive_mutex> lock(FLockObj);
  const bool lowLevel = FOwner->LowLevelLog();
  if (lowLevel) Log(FLogId, "TQX_UsbThread.ReadESP Buffer BytesRead=" + IntToText(FinBuffer.size()));
  // Bytes left over from the last read come first, so a frame split across two reads is joined.
  FremainingData += FinBuffer;
  bool delivered = false;
  // Frames are cut until more bytes are needed or the thread has ended.
  while (!FremainingData.empty() && !FTerminated.load()) {
    const bool reconnected = FOwner->IsReconnected();
    if (lowLevel) {
      const std::string header = FremainingData.substr(0, kEspHeaderSize);
      Log(FLogId, "TQX_UsbThread.ReadESP(" + IntToText(header.size()) + "): " + AnsiToHex(header));
    }
    const TEspCut cut = EspCutFrame(FremainingData, reconnected);
    // An incomplete frame stays in FremainingData for the next read.
    if (cut.kind == TEspCutKind::NeedMore) {
      Log(FLogId, "TQX_UsbThread.ReadESP: Too less bytes expected=" + IntToText(cut.need) +
                      " read=" + IntToText(FremainingData.size()));
      break;
    }
    const std::string dropped = FremainingData.substr(0, cut.drop);
    // What follows is shown by its header only: values may be secret.
    const std::string next = AnsiToHex(FremainingData.substr(cut.drop, kEspHeaderSize));
    switch (cut.kind) {
      case TEspCutKind::SkipToMagic:
      case TEspCutKind::NoMagic: {
        const bool skip = cut.kind == TEspCutKind::SkipToMagic;
        // Bytes before the magic are expected on the first receive and after a reconnect, and are
        // only logged there. Anywhere else they set kErrBadData, so the next delivered frame is
        // preceded by a message frame.
        if (FfirstReceive) {
          Log(FLogId, skip ? "TQX_UsbThread.ReadESP first receive: skip " + IntToText(cut.drop) +
                                 " bytes before magic -> " + next
                           : std::string("TQX_UsbThread.ReadESP first receive: ignore bytes"));
        } else if (reconnected) {
          LogError(FLogId, "TQX_UsbThread.ReadESP: ignore Magic error after reconnect");
        } else {
          FLastError = kErrBadData;
          {
            std::lock_guard<std::mutex> elock(FErrorLock);
            FErrorMessage = "Input data format error: Magic error in " + AnsiToHex(dropped);
          }
          LogError(FLogId, skip ? "TQX_UsbThread.ReadESP: skip " + IntToText(cut.drop) +
                                      " bytes before magic -> " + next
                                : std::string("TQX_UsbThread.ReadESP: magic error -> ignore bytes"));
        }
        Log(FLogId + 1, AnsiToHex(dropped));
        break;
      }
      case TEspCutKind::BadHeader:
        FLastError = kErrBadData;
        {
          std::lock_guard<std::mutex> elock(FErrorLock);
          FErrorMessage = "Input data format error in " + AnsiToHex(dropped);
        }
        LogError(FLogId, "TQX_UsbThread.ReadESP: invalid data=" + AnsiToHex(dropped));
        Log(FLogId + 1, AnsiToHex(dropped));
        break;
      case TEspCutKind::DoubledHeader:
        Log(FLogId, "TQX_UsbThread.ReadESP reconnected second magic: skip 8 bytes -> " + next);
        break;
      case TEspCutKind::MagicInValues:
        LogError(FLogId, "TQX_UsbThread.ReadESP: found header in values[" + IntToText(cut.valueIndex) + "] -> skip " +
                             IntToText(cut.drop) + " bytes");
        break;
      // A whole frame is removed by its own size and the loop goes on. Every other kind leaves the
      // switch and removes cut.drop bytes.
      case TEspCutKind::Frame:
        HandleEspFrame(cut.frame, delivered);
        FremainingData.erase(0, cut.size);
        continue;
      case TEspCutKind::NeedMore:
        break;
    }
    FremainingData.erase(0, cut.drop);
  }
  if (LogWillWrite(FLogId))
    Log(FLogId, "TQX_UsbThread.ReadESP while END BytesRead=(" + IntToText(FinBuffer.size()) + ")");
  return delivered;
}

// One whole frame (lock held): log, route, check the buffer pointer, deliver.
void TQX_UsbThread::HandleEspFrame(const TESPFrame& frame, bool& delivered) {
  TQX_UsbDevice* owner = FOwner;
  // The answer to a password read, or a store entry that is the password.
  const bool secret = EspFrameIsSecret(frame) || (FPendingSecret && IsFrameQorV(frame));
  const bool opt = owner->FlagVersion() != 0;
  if (LogWillWrite(FLogId)) Log(FLogId, "TQX_UsbThread.ReadESP: " + EspFrameLogText(frame, opt, secret));
  if (LogWillWrite(FLogId + 1)) Log(FLogId + 1, EspFrameLogLine(frame, secret));

  // With no target the frame is dropped: delivered, the resume point and the time-out count stay
  // as they were.
  TQX_UsbDevice* target = RouteEspFrame(frame, secret);
  if (!target) return;

  // Each frame carries its buffer pointer, which must equal the owner's resume point; the resume
  // point is then moved to the frame's next pointer. For ESP the resume point is kept on the
  // owner.
  const uint32_t bp = ESPFrameBufferPtr(frame);
  const int u = ESPFrameUserID(frame);
  if (bp != owner->PeerRepeatAddr()) {
    const std::string text = "TQX_UsbThread.ReadESP BufferPtr[" + IntToText(u) + "]: expected=0x" +
                             IntToHex(owner->PeerRepeatAddr(), 5) + " found=0x" + IntToHex(bp, 5);
    LogWarning(FLogId, text);
    if (target->LogId() != FLogId) LogError(target->LogId(), text);
    // During a reconnect a frame that does not match is dropped. Once FRepeatAddrTicks is set and
    // more than 1000 ticks have passed since it, the owner and the target are marked
    // reconnect-failed. Outside a reconnect the frame is accepted and the resume point jumps to
    // it.
    if (owner->IsReconnected()) {
      LogError(FLogId, "TQX_UsbThread.ReadESP BufferPtr[" + IntToText(u) + "]: ignore report during reconnect");
      if (FRepeatAddrTicks != 0 && TicksSince(FRepeatAddrTicks) > 1000) {
        owner->SetReconnectFailed(false, IsStatusFrameFF(frame));
        if (target != owner) target->SetReconnectFailed(false, IsStatusFrameFF(frame));
      }
      return;
    }
  } else if (owner->IsReconnected()) {
    // A matching frame during a reconnect shows the stream continues, so the owner's buffer amount
    // is set to zero.
    owner->SetCFBufferAmount(0);
  }
  owner->SetPeerRepeatAddr(ESPFrameNextBufferPtr(frame));
  delivered = true;
  FTimeoutCount = 0;
  FfirstReceive = false;
  // Data lost earlier is reported to the target as a message frame carrying the error text.
  // ErrorMessage() takes FErrorLock itself, so it is read before the lock is taken below.
  if (FLastError.load() == kErrBadData) {
    TESPFrame message;
    BuildESPMessageFrame(message, ErrorMessage());
    Log(FLogId, "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + ErrorMessage());
    WriteIntoRing(target, ESPFrameToAnsi(message), nullptr);
    FLastError = 0;
    std::lock_guard<std::mutex> elock(FErrorLock);
    FErrorMessage.clear();
  }
  DeliverEspFrame(target, frame, secret);
}

TQX_UsbDevice* TQX_UsbThread::RouteEspFrame(const TESPFrame& frame, bool secret) {
  // A too-many-users frame is routed as 255, whatever user id it carries.
  const int u = IsTooManyUsersFrame(frame) ? 255 : ESPFrameUserID(frame);
  if (u != 255 && !ValidSlot(u)) {
    LogError(FLogId, "TQX_UsbThread.ReadESP: invalid user=" + IntToText(u) + " -> ignore");
    return nullptr;
  }
  TQX_UsbDevice* target = nullptr;
  // A newly bound object that is not the owner takes over the owner's resume point and
  // hard-feature word. It also becomes FLastCmdDevice, since the device has just spoken for its
  // slot.
  if (ValidSlot(u) && !FDevices[u]) {
    TQX_UsbDevice* d = BindSlot(u, true);
    if (!d) {
      LogError(FLogId, "TQX_UsbThread.ReadESP FDevices[" + IntToText(u) +
                           "]=nil, aber FNewDevices NICHT gefunden -> ignore");
      LogLists();
      return nullptr;
    }
    Log(FLogId, "TQX_UsbThread.ReadESP FDevices[" + IntToText(u) + "]=" + d->ToUserString());
    FLastCmdDevice = d;
    if (d != FOwner) {
      d->SetPeerRepeatAddr(FOwner->PeerRepeatAddr());
      d->ReportHardFeature32(FOwner->HardFeature32());
    }
  }
  // A 255 frame goes to the first waiting object not yet marked TooManyUsers, which is then
  // marked.
  if (u == 255) {
    for (TQX_UsbDevice* d : FNewDevices)
      if (!d->TooManyUsers()) {
        target = d;
        break;
      }
    if (!target) {
      LogError(FLogId, "TQX_UsbThread.ReadESP userid = $FF, aber in FNewDevices NICHT gefunden -> ignore");
      LogLists();
      return nullptr;
    }
    target->SetTooManyUsers();
    Log(FLogId, "TQX_UsbThread.ReadESP userid = $FF, target=" + target->ToUserString());
  } else {
    target = FDevices[u];
    if (target->UserID() == 255) target->SetCFUserID(static_cast<uint8_t>(u));
  }
  // An object with its own log gets copies of the frame lines. Raw hex is copied only when the
  // frame is not secret.
  if (target->LogId() != FLogId) {
    if (target->LowLevelLog() && !secret) Log(target->LogId(), AnsiToHex(ESPFrameToAnsi(frame)));
    if (LogWillWrite(target->LogId()))
      Log(target->LogId(), "TQX_UsbThread.ReadESP: " + EspFrameLogText(frame, target->FlagVersion() != 0, secret));
    if (LogWillWrite(target->LogId() + 1)) Log(target->LogId() + 1, EspFrameLogLine(frame, secret));
  }
  return target;
}

void TQX_UsbThread::TakeHardFeatureAnswer(TQX_UsbDevice* target, const TESPFrame& frame) {
  uint32_t word = 0;
  // The word is reported to every bound object. The request counts as answered even when the word
  // was missing.
  if (EspHardFeatureWord(frame, word)) {
    Log(target->LogId(), "TQX_UsbThread.ReadESP HardFeature Received 0x" + IntToHex(word, 8));
    for (int i = 1; i <= 4; ++i)
      if (FDevices[i]) FDevices[i]->ReportHardFeature32(word);
  } else {
    // Too short to hold the word: it stays unknown.
    LogError(target->LogId(), "TQX_UsbThread.ReadESP HardFeature answer too short: " +
                                  AnsiToHex(ESPFramePayloadText(frame)));
  }
  FHardFeatureRequest.Answered();
}

void TQX_UsbThread::DeliverEspFrame(TQX_UsbDevice* target, const TESPFrame& frame, bool secret) {
  // Debug frames go to the target's log id + 2 and are never delivered to a ring.
  if (IsFrameTilde(frame)) {
    if (target->LowLevelLog()) Log(target->LogId(), "Debug" + ESPFrameValuesText(frame));
    Log(target->LogId() + 2, ESPFrameText(frame, target->FlagVersion() != 0));
    return;
  }
  // A status frame FF means the device cleared its buffer: the ring is cleared and marked as
  // having ignored data.
  if (IsStatusFrameFF(frame)) {
    target->ReceiveBuffer().Clear();
    Log(FLogId, "TQX_UsbThread.ReadESP TransmitReport BufferCleared ###");
    target->ReceiveBuffer().SetReceivedDataIgnored();
    return;
  }
  const std::string payload = ESPFramePayloadText(frame);
  // The version report that starts a session names the firmware, and with
  // it the form of the answers to come.
  if (IsEspVersionReport(frame) && target->FirmwareVersionNumber() <= 0)
    if (const int firmware = EspVersionFirmwareNumber(payload); firmware > 0) target->SetFirmwareVersionNumber(firmware);
  // Which command a tools answer belongs to, the device's store answers
  // decide (core/store_answers.h).
  const TEspAnswerRoute route = RouteEspAnswer(frame, payload, ReadHardFeatureRequested(),
                                               target->FirmwareVersionNumber() < 109, target->Opt7019(),
                                               &target->StoreAnswers());
  if (route.responseToRequest) Log(target->LogId(), "response to readHardFeature");
  // For a tools answer only the payload, without the frame header, goes to the tools ring, and
  // only when the route says so. The pending secret ends in either case.
  if (route.tools) {
    if (route.toTools) {
      target->ToolsBuffer().WriteAnsiString(payload);
      if (target->LowLevelLog())
        Log(target->LogId(), "TQX_UsbThread.ReadESP ToolsData Received(" + IntToText(ESPFramePayloadSize(frame)) +
                                 "->" + IntToText(payload.size()) +
                                 "): " + (secret ? std::string(kRedactionMask) : AnsiToHex(payload)));
    }
    FPendingSecret.reset();
    if (route.hardFeature) TakeHardFeatureAnswer(target, frame);
    return;
  }
  if (route.hardFeature) TakeHardFeatureAnswer(target, frame);
  // Any other frame goes whole, header included, into the receive ring and is saved, unless the
  // store answers handled it and did not ask for it to be received.
  if (route.handled && !route.toReceive) return;
  const std::string whole = ESPFrameToAnsi(frame);
  WriteIntoRing(target, whole, nullptr);
  target->SaveBinaryData(whole);
}
