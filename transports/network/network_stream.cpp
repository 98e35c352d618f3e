#include "transports/network/network_stream.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "core/byte_string.h"
#include "core/frames/cdc_block.h"
#include "core/frames/esp_frame.h"
#include "core/frames/legacy_frame.h"
#include "core/log/log.h"
#include "core/log/redact.h"
#include "core/number_text.h"
#include "core/readers/esp_version.h"

namespace {

const std::string kCdcMagicBytes("\xBF\xBF\xBF\xBF", 4);
const std::string kEspMagicBytes(kEspMagic);
// How many bytes of a magic may end a chunk (its first 1-3 bytes).
constexpr size_t kMagicTail = 3;

}  // namespace

NetworkStreamDecoder::NetworkStreamDecoder(NetworkStreamTarget& target) : FTarget(target) {
  FStoreAnswers.SetLog(target.LogId(), "NetworkDevice");
}

void NetworkStreamDecoder::NewSession(bool askAgain) {
  std::lock_guard<std::mutex> lock(FStreamLock);
  FHardFeatureRequest.SetFlag(false);
  // A new data connection: the device begins it with its buffer discarded,
  // so nothing it owed on the last one comes; it sends its version report.
  FStoreAnswers.LinkLost();
  FStoreAnswers.Reset(1);
  FAskAtFirstData = askAgain && FTarget.PeerType() == ptESP;
}

void NetworkStreamDecoder::StartConnection() {
  std::lock_guard<std::mutex> lock(FStreamLock);
  FremainingData.clear();
}

size_t NetworkStreamDecoder::RemainingDataSize() const {
  std::lock_guard<std::mutex> lock(FStreamLock);
  return FremainingData.size();
}

std::string NetworkStreamDecoder::LastCDCBlockString() const {
  std::lock_guard<std::mutex> lock(FStreamLock);
  return FHasLastHeader ? CDCHeaderWordsText(FLastHeader) : std::string();
}

void NetworkStreamDecoder::LogBlockHex(int LogId, std::string_view data) {
  if (!LogWillWrite(LogId)) return;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\xBF', start);
    end = end == std::string_view::npos ? data.size() : end + 1;
    Log(LogId, AnsiToHex(data.substr(start, end - start)));
    start = end;
  }
}

bool NetworkStreamDecoder::ClearReceiveRingAfterStreamCommand() {
  std::lock_guard<std::mutex> lock(FStreamLock);
  if (!FIgnoreDataUntilStreamInterrupted.load()) return false;
  FTarget.ReceiveBuffer().Clear();
  return true;
}

// The bytes of data from `from` on become the tail. data may be the tail
// itself (Feed appends a chunk to it), so the kept bytes move to its front.
void NetworkStreamDecoder::keepTail(std::string_view data, size_t from) {
  const bool aliased = data.data() == FremainingData.data() && data.size() == FremainingData.size();
  if (from >= data.size()) {
    if (aliased) FremainingData.clear();
    return;
  }
  if (aliased)
    FremainingData.erase(0, from);
  else
    FremainingData.assign(data.substr(from));
}

void NetworkStreamDecoder::writeReceive(const std::string& s, bool insert, bool clearedLine) {
  TCircularBuffer& ring = FTarget.ReceiveBuffer();
  const bool ok = insert ? ring.InsertAnsiString(s) : ring.WriteAnsiString(s);
  if (ok) return;
  const std::string text = "NetworkDevice: Receive buffer overflow, buffer cleared";
  FTarget.SetError(QX_Err_ReceiveBufferOverflow, text);
  LogError(FTarget.LogId(), text);
  ring.Clear();
  if (clearedLine) LogError(FTarget.LogId() + 1, kBufferClearedLine);
  if (insert)
    ring.InsertAnsiString(s);
  else
    ring.WriteAnsiString(s);
}

void NetworkStreamDecoder::bufferCleared(bool cdc) {
  const int id = FTarget.LogId();
  FTarget.ReceiveBuffer().Clear();
  if (cdc) {
    Log(id, "### NetworkDevice Buffer cleared ###");
    Log(id + 1, kBufferClearedLine);
  } else {
    Log(id, "### NetworkDevice TransmitReport BufferCleared ###");
  }
  if (FIgnoreDataUntilStreamInterrupted.exchange(false)) Log(id, "### NetworkDevice Reset IgnoreDataUntilStreamInterrupted");
  FTarget.ReceiveBuffer().SetReceivedDataIgnored();
}

// --- Feeding ---------------------------------------------------------------------

void NetworkStreamDecoder::Feed(const std::string& chunk) {
  const int id = FTarget.LogId();
  std::lock_guard<std::mutex> lock(FStreamLock);
  try {
    const bool logs = LogWillWrite(id);
    if (logs) Log(id, "TQX_NetworkDevice.ServerExecute: received len=" + std::to_string(chunk.size()));
    // One tail: a chunk is appended to it and the whole is walked with an
    // offset; without a tail the chunk is decoded where it lies.
    std::string_view data = chunk;
    if (!FremainingData.empty()) {
      FremainingData += chunk;
      data = FremainingData;
      if (logs)
        Log(id, "TQX_NetworkDevice.ServerExecute: prepend remaining data, total length=" + std::to_string(data.size()));
    }
    size_t pos = 0;
    if (!data.empty() && FAskAtFirstData && FTarget.PeerType() == ptESP) {
      FAskAtFirstData = false;
      Log(id, "TQX_NetworkDevice.CheckPeer ESP -> read hard feature");
      FHardFeatureRequest.Requested(FTarget.HardFeatureTimeoutMs());
      FTarget.RequestHardFeature();
    }
    if (!data.empty() && FTarget.PeerType() == ptUnknown) {
      // Bytes before the first recognisable header are dropped one by one.
      while (pos < data.size() && !checkPeerLocked(data.substr(pos, kCdcHeaderSize))) ++pos;
    }
    size_t tail = data.size();
    if (pos < data.size()) {
      if (FTarget.PeerType() == ptColdfire)
        tail = processCDCLocked(data, pos);
      else if (FTarget.PeerType() == ptESP)
        tail = processESPLocked(data, pos);
    }
    keepTail(data, tail);
  } catch (const std::exception& e) {
    FremainingData.clear();
    const std::string text =
        std::string("NetworkDevice.ServerExecute.Exception(") + typeid(e).name() + "): " + e.what();
    FTarget.SetError(QX_Err_ReceiveServerFailed, text);
    LogException(id, text, e);
  }
}

bool NetworkStreamDecoder::CheckPeer(std::string_view data) {
  std::lock_guard<std::mutex> lock(FStreamLock);
  return checkPeerLocked(data);
}

bool NetworkStreamDecoder::checkPeerLocked(std::string_view data) {
  const int id = FTarget.LogId();
  const bool low = FTarget.LowLevelLog();
  TCDCHeader h;
  if (CDCParseHeader(data, h, kCdcNetworkMaxBufferSize) == 0) {
    FTarget.SetPeerType(ptColdfire);
    if (low) Log(id, "TQX_NetworkDevice.CheckPeer: Coldfire");
    Log(id + 1, "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved");
    return true;
  }
  TESPFrame f;
  if (ESPFrameFromAnsi(f, data, true)) {
    // Asked before the peer is known as ESP: whoever sees an ESP peer sees
    // its request waiting.
    FHardFeatureRequest.Requested(FTarget.HardFeatureTimeoutMs());
    FTarget.SetPeerType(ptESP);
    if (low) Log(id, "TQX_NetworkDevice.CheckPeer: ESP");
    Log(id + 1, "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values");
    FFirstCommand = true;
    FTarget.ReceiveBuffer().SetNoEOL();
    FTarget.RequestHardFeature();
    return true;
  }
  if (low) Log(id, "TQX_NetworkDevice.CheckPeer: unknown=" + AnsiToHex(data.substr(0, 32)));
  FFirstCommand = false;
  return false;
}

// --- ColdFire CDC blocks -------------------------------------------------------------

void NetworkStreamDecoder::ProcessCDCData(const std::string& data) {
  std::lock_guard<std::mutex> lock(FStreamLock);
  keepTail(data, processCDCLocked(data, 0));
}

// Walks the blocks of data from p on; returns where the kept tail begins
// (data.size() when nothing is kept). Log texts are built only for a log
// that writes them.
size_t NetworkStreamDecoder::processCDCLocked(std::string_view data, size_t p) {
  const int id = FTarget.LogId();
  const int raw = id + 1;
  const bool low = FTarget.LowLevelLog();
  const bool logs = LogWillWrite(id);
  TCircularBuffer& ring = FTarget.ReceiveBuffer();

  while (p < data.size()) {
    const std::string_view rest = data.substr(p);
    TCDCHeader h;
    const int parsed = CDCParseHeader(rest, h, kCdcNetworkMaxBufferSize);
    if (parsed == 1) {
      if (logs)
        Log(id, "### NetworkDevice: CDC-Header-Block too small, Length=" + std::to_string(rest.size()) +
                    " -> remaining data ###");
      return p;
    }
    if (parsed != 0) {
      // Resynchronise on the next magic; at the end of the data keep what
      // may be the first bytes of one.
      size_t drop = rest.find(kCdcMagicBytes, 1);
      if (drop == std::string_view::npos) {
        size_t keep = 0;
        while (keep < kMagicTail && keep < rest.size() && static_cast<uint8_t>(rest[rest.size() - 1 - keep]) == 0xBF)
          ++keep;
        drop = rest.size() - keep;
      }
      const std::string_view dropped = rest.substr(0, drop);
      LogError(id, "### NetworkDevice CDC-Header-Block has bad format: ignore=" + AnsiToHex(dropped) +
                       " bad header=" + CDCHeaderWordsText(h));
      LogError(raw, "bad CDC block=" + AnsiToHex(dropped));
      p += drop;
      continue;
    }
    // Nothing about a block is decided before all of it is here: a verdict
    // on a partial block would be lost with the reconnect flag.
    if (rest.size() < CDCBlockSize(h)) {
      LogError(id, "### NetworkDevice: too less data received, Length=" + std::to_string(rest.size()) +
                       (low ? " -> remaining data: " + AnsiToHex(rest) : std::string(" -> remaining data ###")));
      return p;
    }
    const std::string_view blockBytes = rest.substr(kCdcHeaderSize + CDCOffset(h), h.ByteCount);
    p += static_cast<size_t>(CDCBlockSize(h));

    if (low && logs) {
      Log(id, "### CDC-Header-Block: " + CDCHeaderWordsText(h) + " ###");
      Log(id, CDCHeaderText(h));
    }
    if (LogWillWrite(raw)) Log(raw, CDCHeaderWordsText(h));
    const int slot = CDCBankNumber(h);
    if (slot != FTarget.UserID()) {
      FTarget.SetCFUserID(static_cast<uint8_t>(slot));
      Log(id, "### NetworkDevice: CF-UserID=" + std::to_string(slot));
    }
    FTarget.SetCFBufferAmount(CDCPointerDistance(h));
    const uint32_t a = CDCPointerBAddress(h);
    const bool requested = FisRequestedReconnect.exchange(false);
    const bool reconnected = FisReconnected.exchange(false);
    if (requested || reconnected) {
      Log(id, requested ? "### CDC-Header-Block after requested reconnect " : "### CDC-Header-Block after reconnect ");
      const uint32_t previous = FTarget.PeerRepeatAddr();
      if (previous + CDCByteCount(h) == a) {
        Log(id, "### CDC-Header-Block fits");
      } else if (previous == a) {
        if (low) Log(id, "### CDC-Header-Block repeated -> ignore " + AnsiToHex(blockBytes));
        LogBlockHex(raw, blockBytes);
        continue;
      } else {
        const std::string text =
            CDCBlockAligned(h) ? "Data lost! Device restarted" : "Data lost! Data transfer restarted";
        FTarget.SetReconnectVerdict(QX_Err_Reconnected, text);
        LogError(id, "### NetworkDevice after reconnect: " + text);
        ring.Clear();
        LogError(raw, kBufferClearedLine);
        if (!CDCFlagBit0(h)) ring.SetReceivedDataIgnored();
      }
    }
    FTarget.SetPeerRepeatAddr(a);

    // The flags act before the duplicate check: a device that leaves the
    // reserved word alone sends the notice of a stream command with the same
    // header words as its greeting, and that notice must end the wait for it.
    if (CDCFlagBit0(h)) bufferCleared(true);
    uint32_t value = 0;
    if (CDCFlagValue(h, value)) {
      const std::string frame = BuildValueFrame(value);
      writeReceive(frame, true, true);
      FTarget.SaveBinaryData(frame);
      Log(id, "### NetworkDevice ChannelSelectionData added: " + AnsiToHex(frame));
    }

    // A repeated block's data is dropped.
    if (FHasLastHeader && std::memcmp(&h, &FLastHeader, sizeof h) == 0) {
      LogError(id, "### NetworkDevice: received same block -> ignore it");
      if (!low) LogError(id, "### NetworkDevice: blockData=" + CDCHeaderWordsText(FLastHeader));
      LogError(id, "### NetworkDevice: Data=" + AnsiToHex(blockBytes));
      LogBlockHex(raw, blockBytes);
      FErrorFlags.fetch_or(1);
      continue;
    }
    FLastHeader = h;
    FHasLastHeader = true;

    if (blockBytes.empty()) continue;
    const std::string block(blockBytes);
    FErrorFlags = 0;
    FTarget.DataDelivered();
    const bool tools = CDCIsToolsData(h);
    if (!tools && FTarget.DeviceStartState() == ds_unknown) FTarget.CheckTimeStampBytes(block);
    if (tools) {
      if (low) {
        const std::string hex = FSecretAnswerExpected.load() ? RedactedKeyReadAnswerHex(block)
                                                             : RedactedConfigBlockHex(block);
        Log(id, "NetworkDevice ToolsData Received(" + std::to_string(block.size()) + "): " + hex);
        Log(raw, "Tools  " + hex);
      }
      FSecretAnswerExpected = false;
      if (!block.empty() && !FTarget.ToolsBuffer().WriteAnsiString(block))
        LogError(id, "NetworkDevice ToolsData lost: tools buffer full (" + std::to_string(block.size()) + ")");
    } else if (FIgnoreDataUntilStreamInterrupted.load()) {
      if (logs)
        Log(id, "NetworkDevice: IgnoreDataUntilStreamInterrupted (" + std::to_string(block.size()) +
                    "): " + AnsiToHex(block));
      ring.SetReceivedDataIgnored();
      LogBlockHex(raw, block);
    } else {
      writeReceive(block, false, true);
      LogBlockHex(raw, block);
      FTarget.SaveBinaryData(block);
      if (low && logs) Log(id, "NetworkDevice Received(" + std::to_string(block.size()) + "): " + AnsiToHex(block));
    }
  }
  return p;
}

// --- ESP frames --------------------------------------------------------------------

void NetworkStreamDecoder::ProcessTransmitReports(const std::string& data) {
  std::lock_guard<std::mutex> lock(FStreamLock);
  keepTail(data, processESPLocked(data, 0));
}

void NetworkStreamDecoder::takeHardFeature(const std::string& payload) {
  const int id = FTarget.LogId();
  if (payload.size() >= 4) {
    const uint32_t word = Le32At(payload, 0);
    Log(id, "NetworkDevice HardFeature Received 0x" + Hex8(word));
    FTarget.SetHardFeature32(word);
  } else {
    // Too short to hold the word: it stays unknown, and the request is
    // answered all the same, so later "q" and NVS answers go where they belong.
    LogError(id, "NetworkDevice HardFeature answer too short (" + std::to_string(payload.size()) + ")");
  }
  FHardFeatureRequest.Answered();
}

bool NetworkStreamDecoder::ReadHardFeatureRequested() {
  // Asked once per frame: the tag is made once, not on every call.
  static const std::string tag(kHardFeatureTag);
  return FHardFeatureRequest.Outstanding(FTarget.LogId(), tag);
}

// Walks the frames of data from p on; returns where the kept tail begins
// (data.size() when nothing is kept). Log texts are built only for a log
// that writes them.
size_t NetworkStreamDecoder::processESPLocked(std::string_view data, size_t p) {
  const int id = FTarget.LogId();
  const int raw = id + 1;
  const bool low = FTarget.LowLevelLog();
  const bool logs = LogWillWrite(id);
  const bool rawLogs = LogWillWrite(raw);
  const size_t n = data.size();
  while (p < n) {
    const size_t rest = n - p;
    if (rest < kEspMagicBytes.size()) {
      LogError(id, "### NetworkDevice: TransmitReport Magic Rest=" + AnsiToHex(data.substr(p)));
      return p;
    }
    const bool magic = data.compare(p, kEspMagicBytes.size(), kEspMagicBytes) == 0;
    const bool badCount = magic && rest >= kEspHeaderSize && static_cast<uint8_t>(data[p + 5]) > kEspMaxValueCount;
    if (!magic || badCount) {
      const std::string found(data.substr(p, 4));
      if (badCount)
        LogError(id, "### NetworkDevice: TransmitReport bad ValueCount=" +
                         std::to_string(static_cast<uint8_t>(data[p + 5])));
      else
        LogError(id, "### NetworkDevice: TransmitReport Magic missing found=" + Latin1ToUtf8(found) + "=0x" +
                         AnsiToHex(found) + " expected=" + kEspMagicBytes);
      const size_t windowLength = std::min(kEspMaxFrameSize, rest);
      const std::string_view window = data.substr(p, windowLength);
      LogError(id, "### NetworkDevice: ansi=" + AnsiToHex(window));
      // From the second byte on: a header with the magic but a bad count
      // must not be found again.
      const size_t k = window.find(kEspMagicBytes, 1);
      if (k != std::string_view::npos) {
        Log(id, "### NetworkDevice: TransmitReport Magic on pos=" + std::to_string(k + 1));
        Log(raw, AnsiToHex(window.substr(0, k)));
        p += k;
        continue;
      }
      LogError(id, "### NetworkDevice: TransmitReport no Magic found");
      // The last bytes of the window may begin a magic that the next bytes complete.
      const size_t skip = windowLength - kMagicTail;
      Log(raw, AnsiToHex(window.substr(0, skip)));
      p += skip;
      continue;
    }
    const size_t s = rest < kEspHeaderSize
                         ? kEspHeaderSize
                         : kEspHeaderSize + kEspValueSize * static_cast<uint8_t>(data[p + 5]);
    if (rest < s) {
      if (logs)
        Log(id, "### NetworkDevice: TransmitReport too small, Length=" + std::to_string(rest) +
                    " needed=" + std::to_string(s) + " -> remaining data ###" +
                    (low ? ": " + AnsiToHex(data.substr(p)) : std::string()));
      return p;
    }
    const std::string frameBytes(data.substr(p, s));
    TESPFrame f;
    ESPFrameFromAnsi(f, frameBytes, false);
    const bool opt = FTarget.Opt7019();
    const bool secret = FSecretAnswerExpected.load() && IsFrameQorV(f);
    if (low && logs)
      Log(id, "NetworkDevice Received(" + std::to_string(s) + "): " +
                  (secret ? RedactedKeyReadAnswerHex(frameBytes) : AnsiToHex(frameBytes)));
    if (logs) Log(id, "### Transmit-Report: " + (secret ? ESPFrameHeaderText(f, opt) : ESPFrameText(f, opt)));

    const bool dataFrame = IsDataFrame(f);
    const bool tilde = !dataFrame && IsFrameTilde(f);
    const bool discarded = !dataFrame && IsStatusFrameFF(f);
    std::string payload;
    TEspAnswerRoute route;
    if (dataFrame) {
      // Most frames are data, and a data frame answers no command: it is
      // not routed. A request past its time-out still ends as the frame
      // comes, as with any frame.
      ReadHardFeatureRequested();
    } else {
      payload = ESPFramePayloadText(f);
      // The version report that starts a session names the firmware, and
      // with it the form of the answers to come.
      if (IsEspVersionReport(f) && FTarget.FirmwareVersionNumber() <= 0)
        if (const int firmware = EspVersionFirmwareNumber(payload); firmware > 0)
          FTarget.SetFirmwareVersionNumber(firmware);
      const bool oldFirmware = FTarget.FirmwareVersionNumber() < 109;
      // Which command a tools answer belongs to, the device's store answers
      // decide (core/store_answers.h).
      if (!tilde && !discarded)
        route = RouteEspAnswer(f, payload, ReadHardFeatureRequested(), oldFirmware, opt, &FStoreAnswers);
    }
    const bool tools = route.tools;
    if (route.responseToRequest) Log(id, "response to readHardFeature");
    if (tilde) {
      if (low) Log(id, "Debug" + ESPFrameValuesText(f));
      Log(id + 2, ESPFrameText(f, opt));
    } else if (discarded) {
      bufferCleared(false);
    }
    if (!tools && !tilde && !discarded) {
      const int slot = ESPFrameUserID(f);
      if (slot > 4) {
        LogError(id, "### NetworkDevice: TransmitReport invalid userId=0x" + Hex2(static_cast<uint8_t>(slot)));
      } else if (slot != FTarget.UserID()) {
        FTarget.SetCFUserID(static_cast<uint8_t>(slot));
        Log(id, "### NetworkDevice: CF-UserID=" + std::to_string(slot));
      }
    }
    if (tools && low) Log(id, "Tools: tReport=" + (secret ? ESPFrameHeaderText(f, opt) : ESPFrameText(f, opt)));
    if (rawLogs) Log(raw, secret ? ESPFrameHeaderText(f, opt) : ESPFrameLine(f));
    FErrorFlags = 0;
    FTarget.DataDelivered();

    if (tools) {
      if (low)
        Log(id, "NetworkDevice ToolsData Received(" + std::to_string(8 * f.ValueCount) + "->" +
                    std::to_string(payload.size()) + "): " +
                    (secret ? RedactedKeyReadAnswerHex(payload) : AnsiToHex(payload)));
      if (secret) FSecretAnswerExpected = false;
      // An empty answer (a text the device does not hold) has nothing to lose.
      if (route.toTools && !payload.empty() && !FTarget.ToolsBuffer().WriteAnsiString(payload))
        LogError(id, "NetworkDevice ToolsData lost: tools buffer full (" + std::to_string(payload.size()) + ")");
      if (route.hardFeature) takeHardFeature(payload);
    } else if (!discarded && !tilde) {
      if (route.hardFeature) takeHardFeature(payload);
      if (!route.handled || route.toReceive) {
        writeReceive(frameBytes, false, false);
        FTarget.SaveBinaryData(frameBytes);
      }
    }
    p += s;
  }
  return p;
}
