#include "core/circular_buffer.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/log.h"
#include "core/wire_constants.h"

// A network CDC block can never be larger than the ring it is delivered into.
static_assert(kCdcNetworkMaxBufferSize == TCircularBuffer::kSize);

namespace {
bool isEndByte(char c) { return c == '\xBF' || c == '\xBD'; }
}  // namespace

// Takes the ring's lock only when the ring was created with syncNeeded.
// Every public operation takes it once; helpers run under it.
class TCircularBuffer::Guard {
 public:
  explicit Guard(TCircularBuffer& r) : r_(r) {
    if (r_.FSync) r_.FLockObj.lock();
  }
  ~Guard() {
    if (r_.FSync) r_.FLockObj.unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  TCircularBuffer& r_;
};

TCircularBuffer::TCircularBuffer(int logID, TQX_Event* aReceiveEvent, bool syncNeeded)
    : FLogId(logID), FSync(syncNeeded), FReceiveEvent(aReceiveEvent) {}

bool TCircularBuffer::WriteAnsiIntern(const char* data, uint32_t len) {
  if (static_cast<uint64_t>(FAmount) + len > kSize) return false;
  // One clock read per write: the wall time is derived from it on demand.
  FReceivedTicks = GetTicks();
  FWritten = true;
  uint32_t first = std::min(len, kSize - FWriteIndex);
  std::memcpy(FBuffer + FWriteIndex, data, first);
  if (len > first) std::memcpy(FBuffer, data + first, len - first);
  FWriteIndex = (FWriteIndex + len) & kMask;
  FAmount += len;
  FHighAmount = std::max(FHighAmount, FAmount);
  if (FReceiveEvent) FReceiveEvent->set();
  return true;
}

bool TCircularBuffer::WriteAnsiString(const std::string& content) {
  return WriteAnsiString(content, 1, static_cast<uint32_t>(content.size()));
}

bool TCircularBuffer::writeChunkLocked(const char* chunk, uint32_t len) {
  if (FToBeInsertedData.empty()) return WriteAnsiIntern(chunk, len);
  const char* end = std::find_if(chunk, chunk + len, isEndByte);
  if (FAmount == 0) {
    if (!WriteAnsiIntern(FToBeInsertedData.data(), static_cast<uint32_t>(FToBeInsertedData.size()))) return false;
    FToBeInsertedData.clear();
    return WriteAnsiIntern(chunk, len);
  }
  if (end == chunk + len) return WriteAnsiIntern(chunk, len);
  if (static_cast<uint64_t>(len) + FToBeInsertedData.size() + FAmount > kSize) return false;
  uint32_t head = static_cast<uint32_t>(end - chunk) + 1;
  WriteAnsiIntern(chunk, head);
  bool ok = WriteAnsiIntern(FToBeInsertedData.data(), static_cast<uint32_t>(FToBeInsertedData.size()));
  FToBeInsertedData.clear();
  if (len > head) ok = WriteAnsiIntern(chunk + head, len - head);
  return ok;
}

bool TCircularBuffer::WriteAnsiString(const std::string& content, uint32_t offset, uint32_t len) {
  if (offset == 0 || len == 0) return false;
  if (static_cast<uint64_t>(offset) - 1 + len > content.size()) return false;
  const char* chunk = content.data() + (offset - 1);
  Guard g(*this);
  try {
    return writeChunkLocked(chunk, len);
  } catch (const std::exception& e) {
    LogException(FLogId, "TCircularBuffer.WriteAnsiString failed", e);
    return WriteAnsiIntern(chunk, len);
  }
}

bool TCircularBuffer::Write(const TArrayOfByte& content) {
  if (content.empty()) return false;
  Guard g(*this);
  return WriteAnsiIntern(reinterpret_cast<const char*>(content.data()), static_cast<uint32_t>(content.size()));
}

bool TCircularBuffer::InsertAnsiString(const std::string& content) {
  Guard g(*this);
  try {
    bool result = insertLocked(content);
    FBFBDindex = -1;
    return result;
  } catch (const std::exception& e) {
    LogException(FLogId, "TCircularBuffer.InsertAnsiString failed", e);
    FBFBDindex = -1;
    return false;
  }
}

bool TCircularBuffer::insertLocked(const std::string& content) {
  const uint32_t len = static_cast<uint32_t>(content.size());
  if (static_cast<uint64_t>(len) + FAmount > kSize) return false;
  if (FAmount == 0 || FNoEOL) return WriteAnsiIntern(content.data(), len);
  // Search backwards for the end of the last complete frame.
  FBFBDindex = -1;
  for (uint32_t back = 1; back <= FAmount; ++back) {
    uint32_t idx = (FWriteIndex - back) & kMask;
    if (isEndByte(FBuffer[idx])) {
      FBFBDindex = static_cast<int>(idx);
      break;
    }
  }
  if (FBFBDindex < 0) {
    FToBeInsertedData += content;
    return true;
  }
  uint32_t afterEnd = (static_cast<uint32_t>(FBFBDindex) + 1) & kMask;
  uint32_t tailLen = (FWriteIndex - afterEnd) & kMask;
  if (tailLen == 0) return WriteAnsiIntern(content.data(), len);
  std::string tail(tailLen, '\0');
  uint32_t first = std::min(tailLen, kSize - afterEnd);
  std::memcpy(tail.data(), FBuffer + afterEnd, first);
  if (tailLen > first) std::memcpy(tail.data() + first, FBuffer, tailLen - first);
  FWriteIndex = afterEnd;
  FAmount -= tailLen;
  if (FAmount == 0) FHighAmount = 0;
  WriteAnsiIntern(content.data(), len);
  return WriteAnsiIntern(tail.data(), tailLen);
}

void TCircularBuffer::failedPeek(const char* what) {
  // A consumer polling before it takes the cleared flag hears of it once.
  if (FBufferCleared && !FClearedPeekLogged) {
    FClearedPeekLogged = true;
    LogError(FLogId, std::string("CircularBuffer.") + what + " nichts liefern, BufferCleared");
  }
  if (FReceiveEvent && FDoResetEvent) FReceiveEvent->reset();
}

bool TCircularBuffer::PeekChar(char& Zeichen) {
  Guard g(*this);
  if (!canPeek(1)) {
    failedPeek("PeekChar");
    return false;
  }
  Zeichen = FBuffer[FReadIndex];
  FPeekGeneration = FClearGeneration;
  return true;
}

std::string TCircularBuffer::peekLocked(uint32_t len, const char* what) {
  if (len == 0) return {};
  if (!canPeek(len)) {
    failedPeek(what);
    return {};
  }
  std::string out;
  copyOutLocked(out, len);
  FPeekGeneration = FClearGeneration;
  return out;
}

// The front len bytes into out, which keeps its capacity (a reader's buffer
// grows once and is then reused); no zero-filled string first.
void TCircularBuffer::copyOutLocked(std::string& out, uint32_t len) const {
  const uint32_t first = std::min(len, kSize - FReadIndex);
  out.assign(FBuffer + FReadIndex, first);
  if (len > first) out.append(FBuffer, len - first);
}

TCircularBuffer::FrameFound TCircularBuffer::peekFrameLocked(std::string& out, uint32_t headLen,
                                                             FrameLength frameLength, uint32_t lookAhead,
                                                             uint32_t& frameLen) {
  frameLen = 0;
  if (headLen == 0 || !canPeek(headLen)) {
    out.clear();
    failedPeek("PeekAnsiString");
    return FrameFound::None;
  }
  FPeekGeneration = FClearGeneration;
  char head[32];
  const char* h = head;
  std::string longHead;
  if (headLen <= sizeof head) {
    const uint32_t first = std::min(headLen, kSize - FReadIndex);
    std::memcpy(head, FBuffer + FReadIndex, first);
    if (headLen > first) std::memcpy(head + first, FBuffer, headLen - first);
  } else {
    copyOutLocked(longHead, headLen);
    h = longHead.data();
  }
  const uint32_t n = frameLength(h);
  if (n < headLen || n > FAmount) {
    out.assign(h, headLen);
    return FrameFound::Head;
  }
  frameLen = n;
  copyOutLocked(out, static_cast<uint32_t>(std::min<uint64_t>(FAmount, static_cast<uint64_t>(n) + lookAhead)));
  return FrameFound::Whole;
}

TCircularBuffer::FrameFound TCircularBuffer::PeekFrame(std::string& out, uint32_t headLen, FrameLength frameLength,
                                                       uint32_t lookAhead, FrameTake take, void* context,
                                                       uint32_t* taken) {
  Guard g(*this);
  uint32_t frameLen;
  if (taken) *taken = 0;
  const FrameFound found = peekFrameLocked(out, headLen, frameLength, lookAhead, frameLen);
  if (found != FrameFound::Whole || !take) return found;
  const uint32_t n =
      std::min(take(context, std::string_view(out.data(), headLen), out, frameLen), static_cast<uint32_t>(out.size()));
  confirmLocked(n);
  if (taken) *taken = n;
  return found;
}

TCircularBuffer::FrameFound TCircularBuffer::ReadFrame(std::string& out, uint32_t headLen, FrameLength frameLength) {
  Guard g(*this);
  uint32_t frameLen;
  const FrameFound found = peekFrameLocked(out, headLen, frameLength, 0, frameLen);
  if (found == FrameFound::Whole) confirmLocked(frameLen);
  return found;
}

TArrayOfByte TCircularBuffer::PeekData(uint32_t len) {
  Guard g(*this);
  std::string s = peekLocked(len, "PeekData");
  return TArrayOfByte(s.begin(), s.end());
}

std::string TCircularBuffer::PeekAnsiString(uint32_t len) {
  Guard g(*this);
  return peekLocked(len, "PeekAnsiString");
}

bool TCircularBuffer::confirmLocked(uint32_t len) {
  if (len > FAmount || FPeekGeneration != FClearGeneration) return false;
  FReadIndex = (FReadIndex + len) & kMask;
  FAmount -= len;
  if (FAmount == 0) FHighAmount = 0;
  return true;
}

bool TCircularBuffer::ConfirmPeekedData(uint32_t len) {
  Guard g(*this);
  return confirmLocked(len);
}

TArrayOfByte TCircularBuffer::Read(uint32_t len) {
  Guard g(*this);
  std::string s = peekLocked(len, "PeekData");
  if (!s.empty()) confirmLocked(len);
  return TArrayOfByte(s.begin(), s.end());
}

std::string TCircularBuffer::ReadAnsiString(uint32_t len) {
  Guard g(*this);
  std::string out = peekLocked(len, "PeekAnsiString");
  if (!out.empty()) confirmLocked(len);
  return out;
}

void TCircularBuffer::Clear() {
  Guard g(*this);
  FReadIndex = 0;
  FWriteIndex = 0;
  if (FAmount > 0) {
    FBufferCleared = true;
    Log(FLogId, "CircularBuffer.Clear: set BufferCleared");
  } else if (!FBufferCleared) {
    Log(FLogId, "CircularBuffer.Clear: without set BufferCleared");
  }
  FAmount = 0;
  FHighAmount = 0;
  FBFBDindex = -1;
  ++FClearGeneration;
  if (FReceiveEvent && FDoResetEvent) FReceiveEvent->reset();
}

void TCircularBuffer::SetReceivedDataIgnored() {
  Guard g(*this);
  if (!FBufferCleared) Log(FLogId, "CircularBuffer.SetReceivedDataIgnored: set BufferCleared");
  FBufferCleared = true;
}

void TCircularBuffer::SetNoEOL() {
  Log(FLogId, "CircularBuffer.SetNoEOL");
  Guard g(*this);
  FNoEOL = true;
}

bool TCircularBuffer::BufferCleared() {
  Guard g(*this);
  bool v = FBufferCleared;
  FBufferCleared = false;
  FClearedPeekLogged = false;
  return v;
}

void TCircularBuffer::GetAmounts(uint32_t& amount, uint32_t& highAmount) {
  Guard g(*this);
  amount = FAmount;
  highAmount = FHighAmount;
}

uint32_t TCircularBuffer::Amount() {
  Guard g(*this);
  return FAmount;
}

uint32_t TCircularBuffer::HighAmount() {
  Guard g(*this);
  return FHighAmount;
}

uint32_t TCircularBuffer::AvailableSpace() {
  Guard g(*this);
  return kSize - FAmount;
}

bool TCircularBuffer::DoResetEvent() {
  Guard g(*this);
  return FDoResetEvent;
}

void TCircularBuffer::SetDoResetEvent(bool v) {
  Guard g(*this);
  FDoResetEvent = v;
}

TDateTime TCircularBuffer::ReceivedTime() {
  uint32_t ticks;
  {
    Guard g(*this);
    if (!FWritten) return TDateTime{};
    ticks = FReceivedTicks;
  }
  platform::Clock& clk = platform::clock();
  const auto wall = clk.now() - std::chrono::milliseconds(TicksBetween(ticks, clk.ticks32()));
  // Converted on demand: a zone lookup per write would cost more than the copy.
  return CivilToDateTime(clk.toLocal(std::chrono::time_point_cast<std::chrono::system_clock::duration>(wall)));
}

uint32_t TCircularBuffer::ReceivedTicks() {
  Guard g(*this);
  return FReceivedTicks;
}
