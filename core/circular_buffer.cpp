#include "core/circular_buffer.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/log/log.h"
#include "core/wire_constants.h"

// A network CDC block can never be larger than the ring it is delivered into.
static_assert(kCdcNetworkMaxBufferSize == TCircularBuffer::kSize);

// Takes one of the ring's locks, only when the ring was created with
// syncNeeded. Every public operation takes its lock once; helpers run under it.
class TCircularBuffer::Guard {
 public:
  Guard(const TCircularBuffer& r, platform::FastMutex& m) : m_(r.FSync ? &m : nullptr) {
    if (m_) m_->lock();
  }
  ~Guard() {
    if (m_) m_->unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  platform::FastMutex* m_;
};

// Both locks, read lock first: nothing runs on either side meanwhile.
class TCircularBuffer::BothGuard {
 public:
  explicit BothGuard(TCircularBuffer& r) : read_(r, r.FReadLock), write_(r, r.FWriteLock) {}

 private:
  Guard read_;
  Guard write_;
};

// What one producer-side operation has put behind the head so far. It is
// published once at the end, so the consumer sees the operation whole.
struct TCircularBuffer::Staging {
  uint64_t head;
  uint64_t tail;  // as the operation found it: the space it may fill
  bool staged = false;
};

TCircularBuffer::TCircularBuffer(int logID, TQX_Event* aReceiveEvent, bool syncNeeded)
    : FLogId(logID), FSync(syncNeeded), FReceiveEvent(aReceiveEvent) {}

TCircularBuffer::Staging TCircularBuffer::beginStaging() {
  return Staging{FHeadOwn, FTailSeen};
}

bool TCircularBuffer::stageLocked(const char* data, uint32_t len, Staging& st) {
  if (!hasSpace(len, st)) return false;
  const uint32_t at = static_cast<uint32_t>(st.head) & kMask;
  const uint32_t first = std::min(len, kSize - at);
  std::memcpy(FBuffer + at, data, first);
  if (len > first) std::memcpy(FBuffer, data + first, len - first);
  st.head += len;
  st.staged = true;
  return true;
}

TCircularBuffer::Staging TCircularBuffer::freshStaging() {
  FTailSeen = FTail.load(std::memory_order_acquire);
  return beginStaging();
}

// The space check looks at the consumer's counter only when the tail seen
// last leaves too little: a refusal always rests on a fresh tail.
bool TCircularBuffer::hasSpace(uint32_t len, Staging& st) {
  if (st.head - st.tail + len <= kSize) return true;
  // Acquire: the consumer has finished reading what it released.
  st.tail = FTailSeen = FTail.load(std::memory_order_acquire);
  return st.head - st.tail + len <= kSize;
}

void TCircularBuffer::publishLocked(const Staging& st) {
  if (!st.staged) return;
  // One clock read per write: the wall time is derived from it on demand.
  FReceivedTicks.store(GetCoarseTicks(), std::memory_order_relaxed);
  if (!FWritten.load(std::memory_order_relaxed)) FWritten.store(true, std::memory_order_release);
  // Sequentially consistent, as the event's look at its own state in set():
  // a consumer whose failed peek resets the event either sees this head or
  // is seen by set() (see failedPeek).
  FHeadOwn = st.head;
  FHead.store(st.head, std::memory_order_seq_cst);
  if (FReceiveEvent) FReceiveEvent->set();
}

bool TCircularBuffer::writeLocked(const char* data, uint32_t len) {
  Staging st = beginStaging();
  const bool ok = stageLocked(data, len, st);
  publishLocked(st);
  return ok;
}

bool TCircularBuffer::WriteAnsiString(const std::string& content) {
  return WriteAnsiString(content, 1, static_cast<uint32_t>(content.size()));
}

bool TCircularBuffer::writeChunkLocked(const char* chunk, uint32_t len) {
  if (FToBeInsertedData.empty()) return writeLocked(chunk, len);
  // Where the synthetic frame goes depends on what is held: a fresh tail.
  Staging st = freshStaging();
  const uint32_t waiting = static_cast<uint32_t>(FToBeInsertedData.size());
  bool ok;
  if (st.head == st.tail) {
    ok = stageLocked(FToBeInsertedData.data(), waiting, st);
    if (ok) {
      FToBeInsertedData.clear();
      ok = stageLocked(chunk, len, st);
    }
  } else {
    const char* end = std::find_if(chunk, chunk + len, [](char c) { return IsLegacyEndByte(static_cast<uint8_t>(c)); });
    if (end == chunk + len) {
      ok = stageLocked(chunk, len, st);
    } else if (static_cast<uint64_t>(len) + waiting + (st.head - st.tail) > kSize) {
      ok = false;  // the tail is fresh: a refusal is an overflow
    } else {
      const uint32_t head = static_cast<uint32_t>(end - chunk) + 1;
      stageLocked(chunk, head, st);
      ok = stageLocked(FToBeInsertedData.data(), waiting, st);
      FToBeInsertedData.clear();
      if (len > head) ok = stageLocked(chunk + head, len - head, st);
    }
  }
  publishLocked(st);
  return ok;
}

bool TCircularBuffer::WriteAnsiString(const std::string& content, uint32_t offset, uint32_t len) {
  if (offset == 0 || len == 0) return false;
  if (static_cast<uint64_t>(offset) - 1 + len > content.size()) return false;
  const char* chunk = content.data() + (offset - 1);
  Guard g(*this, FWriteLock);
  try {
    return writeChunkLocked(chunk, len);
  } catch (const std::exception& e) {
    LogException(FLogId, "TCircularBuffer.WriteAnsiString failed", e);
    return writeLocked(chunk, len);
  }
}

bool TCircularBuffer::Write(const TArrayOfByte& content) {
  if (content.empty()) return false;
  Guard g(*this, FWriteLock);
  return writeLocked(reinterpret_cast<const char*>(content.data()), static_cast<uint32_t>(content.size()));
}

bool TCircularBuffer::InsertAnsiString(const std::string& content) {
  // Both locks: the bytes after the last end byte move, and a peek must not
  // see them half moved.
  BothGuard g(*this);
  try {
    return insertLocked(content);
  } catch (const std::exception& e) {
    LogException(FLogId, "TCircularBuffer.InsertAnsiString failed", e);
    return false;
  }
}

bool TCircularBuffer::insertLocked(const std::string& content) {
  const uint32_t len = static_cast<uint32_t>(content.size());
  Staging st = freshStaging();
  const uint32_t amount = static_cast<uint32_t>(st.head - st.tail);
  if (static_cast<uint64_t>(len) + amount > kSize) return false;
  if (amount == 0 || FNoEOL) return writeLocked(content.data(), len);
  // Search backwards for the end of the last complete frame.
  uint32_t tailLen = 0;
  while (tailLen < amount && !IsLegacyEndByte(static_cast<uint8_t>(FBuffer[(st.head - tailLen - 1) & kMask])))
    ++tailLen;
  if (tailLen == amount) {
    FToBeInsertedData += content;
    return true;
  }
  if (tailLen == 0) return writeLocked(content.data(), len);
  std::string tail;
  copyOut(tail, st.head - tailLen, tailLen);
  // What is held shrinks for a moment: keep its peak (or start it again when
  // nothing is left).
  st.head -= tailLen;
  raiseHighLocked(st.head == st.tail ? 0 : amount, st.head == st.tail);
  stageLocked(content.data(), len, st);
  const bool ok = stageLocked(tail.data(), tailLen, st);
  publishLocked(st);
  return ok;
}

void TCircularBuffer::failedPeek(const char* what, uint64_t headSeen) {
  // A consumer polling before it takes the cleared flag hears of it once.
  if (FBufferCleared && !FClearedPeekLogged) {
    FClearedPeekLogged = true;
    LogError(FLogId, std::string("CircularBuffer.") + what + " nichts liefern, BufferCleared");
  }
  if (FReceiveEvent && FDoResetEvent.load(std::memory_order_relaxed)) {
    FReceiveEvent->reset();
    // A write published since the look above may have found the event still
    // set and left it: it counts as coming after this reset, so its set is
    // made here. (The reset and this load, and the write's head and its look
    // at the event, are sequentially consistent: one side sees the other.)
    if (FHead.load(std::memory_order_seq_cst) != headSeen) FReceiveEvent->set();
  }
}

bool TCircularBuffer::canPeek(uint32_t len, uint64_t head) const {
  return !FBufferCleared && len <= head - FTail.load(std::memory_order_relaxed);
}

bool TCircularBuffer::PeekChar(char& Zeichen) {
  Guard g(*this, FReadLock);
  const uint64_t head = FHead.load(std::memory_order_acquire);
  if (!canPeek(1, head)) {
    failedPeek("PeekChar", head);
    return false;
  }
  Zeichen = FBuffer[FTail.load(std::memory_order_relaxed) & kMask];
  FPeekGeneration = FClearGeneration;
  return true;
}

std::string TCircularBuffer::peekLocked(uint32_t len, const char* what) {
  if (len == 0) return {};
  const uint64_t head = FHead.load(std::memory_order_acquire);
  if (!canPeek(len, head)) {
    failedPeek(what, head);
    return {};
  }
  std::string out;
  copyOut(out, FTail.load(std::memory_order_relaxed), len);
  FPeekGeneration = FClearGeneration;
  return out;
}

// len bytes from position from into out, which keeps its capacity (a
// reader's buffer grows once and is then reused); no zero-filled string first.
void TCircularBuffer::copyOut(std::string& out, uint64_t from, uint32_t len) const {
  const uint32_t at = static_cast<uint32_t>(from) & kMask;
  const uint32_t first = std::min(len, kSize - at);
  out.assign(FBuffer + at, first);
  if (len > first) out.append(FBuffer, len - first);
}

TCircularBuffer::FrameFound TCircularBuffer::peekFrameLocked(std::string& out, uint32_t headLen,
                                                             FrameLength frameLength, uint32_t lookAhead,
                                                             uint32_t& frameLen) {
  frameLen = 0;
  const uint64_t headPos = FHead.load(std::memory_order_acquire);
  if (headLen == 0 || !canPeek(headLen, headPos)) {
    out.clear();
    failedPeek("PeekAnsiString", headPos);
    return FrameFound::None;
  }
  FPeekGeneration = FClearGeneration;
  const uint64_t tail = FTail.load(std::memory_order_relaxed);
  const uint32_t amount = static_cast<uint32_t>(headPos - tail);
  char head[32];
  const char* h = head;
  std::string longHead;
  if (headLen <= sizeof head) {
    const uint32_t at = static_cast<uint32_t>(tail) & kMask;
    const uint32_t first = std::min(headLen, kSize - at);
    std::memcpy(head, FBuffer + at, first);
    if (headLen > first) std::memcpy(head + first, FBuffer, headLen - first);
  } else {
    copyOut(longHead, tail, headLen);
    h = longHead.data();
  }
  const uint32_t n = frameLength(h);
  if (n < headLen || n > amount) {
    out.assign(h, headLen);
    return FrameFound::Head;
  }
  frameLen = n;
  copyOut(out, tail, static_cast<uint32_t>(std::min<uint64_t>(amount, static_cast<uint64_t>(n) + lookAhead)));
  return FrameFound::Whole;
}

TCircularBuffer::FrameFound TCircularBuffer::PeekFrame(std::string& out, uint32_t headLen, FrameLength frameLength,
                                                       uint32_t lookAhead, FrameTake take, void* context,
                                                       uint32_t* taken) {
  Guard g(*this, FReadLock);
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
  Guard g(*this, FReadLock);
  uint32_t frameLen;
  const FrameFound found = peekFrameLocked(out, headLen, frameLength, 0, frameLen);
  if (found == FrameFound::Whole) confirmLocked(frameLen);
  return found;
}

TArrayOfByte TCircularBuffer::PeekData(uint32_t len) {
  Guard g(*this, FReadLock);
  std::string s = peekLocked(len, "PeekData");
  return TArrayOfByte(s.begin(), s.end());
}

std::string TCircularBuffer::PeekAnsiString(uint32_t len) {
  Guard g(*this, FReadLock);
  return peekLocked(len, "PeekAnsiString");
}

// Read lock (or both): folds held into the peak, or starts it again.
void TCircularBuffer::raiseHighLocked(uint32_t held, bool emptied) {
  if (emptied)
    FHighAmount.store(0, std::memory_order_relaxed);
  else if (held > FHighAmount.load(std::memory_order_relaxed))
    FHighAmount.store(held, std::memory_order_relaxed);
}

bool TCircularBuffer::confirmLocked(uint32_t len) {
  const uint64_t tail = FTail.load(std::memory_order_relaxed);
  const uint64_t head = FHead.load(std::memory_order_acquire);
  if (len > head - tail || FPeekGeneration != FClearGeneration) return false;
  raiseHighLocked(static_cast<uint32_t>(head - tail), head == tail + len);
  // Release: the producer may reuse the bytes once it sees this tail.
  FTail.store(tail + len, std::memory_order_release);
  return true;
}

bool TCircularBuffer::ConfirmPeekedData(uint32_t len) {
  Guard g(*this, FReadLock);
  return confirmLocked(len);
}

TArrayOfByte TCircularBuffer::Read(uint32_t len) {
  Guard g(*this, FReadLock);
  std::string s = peekLocked(len, "PeekData");
  if (!s.empty()) confirmLocked(len);
  return TArrayOfByte(s.begin(), s.end());
}

std::string TCircularBuffer::ReadAnsiString(uint32_t len) {
  Guard g(*this, FReadLock);
  std::string out = peekLocked(len, "PeekAnsiString");
  if (!out.empty()) confirmLocked(len);
  return out;
}

void TCircularBuffer::Clear() {
  BothGuard g(*this);
  const uint64_t head = FHead.load(std::memory_order_relaxed);
  if (head != FTail.load(std::memory_order_relaxed)) {
    FBufferCleared = true;
    Log(FLogId, "CircularBuffer.Clear: set BufferCleared");
  } else if (!FBufferCleared) {
    Log(FLogId, "CircularBuffer.Clear: without set BufferCleared");
  }
  FTail.store(head, std::memory_order_release);
  FTailSeen = head;
  FHighAmount.store(0, std::memory_order_relaxed);
  ++FClearGeneration;
  if (FReceiveEvent && FDoResetEvent.load(std::memory_order_relaxed)) FReceiveEvent->reset();
}

uint32_t TCircularBuffer::unfinishedLocked(const Staging& st) const {
  if (FNoEOL) return 0;
  const uint32_t amount = static_cast<uint32_t>(st.head - st.tail);
  uint32_t tailLen = 0;
  while (tailLen < amount && !IsLegacyEndByte(static_cast<uint8_t>(FBuffer[(st.head - tailLen - 1) & kMask])))
    ++tailLen;
  return tailLen;
}

std::string TCircularBuffer::UnfinishedFrame() {
  BothGuard g(*this);
  const Staging st = freshStaging();
  std::string out;
  if (const uint32_t tailLen = unfinishedLocked(st)) copyOut(out, st.head - tailLen, tailLen);
  return out;
}

uint32_t TCircularBuffer::DropUnfinishedFrame() {
  BothGuard g(*this);
  Staging st = freshStaging();
  const uint32_t tailLen = unfinishedLocked(st);
  if (tailLen == 0) return 0;
  // A peek that reached into the dropped bytes must not confirm the bytes
  // written in their place.
  ++FClearGeneration;
  st.head -= tailLen;
  FHeadOwn = st.head;
  FHead.store(st.head, std::memory_order_seq_cst);
  if (st.head == st.tail) raiseHighLocked(0, true);
  const uint32_t waiting = static_cast<uint32_t>(FToBeInsertedData.size());
  if (waiting != 0 && stageLocked(FToBeInsertedData.data(), waiting, st)) {
    FToBeInsertedData.clear();
    publishLocked(st);
  }
  return tailLen;
}

void TCircularBuffer::SetReceivedDataIgnored() {
  Guard g(*this, FReadLock);
  if (!FBufferCleared) Log(FLogId, "CircularBuffer.SetReceivedDataIgnored: set BufferCleared");
  FBufferCleared = true;
}

void TCircularBuffer::SetNoEOL() {
  Log(FLogId, "CircularBuffer.SetNoEOL");
  Guard g(*this, FWriteLock);
  FNoEOL = true;
}

bool TCircularBuffer::BufferCleared() {
  Guard g(*this, FReadLock);
  bool v = FBufferCleared;
  FBufferCleared = false;
  FClearedPeekLogged = false;
  return v;
}

uint32_t TCircularBuffer::amountNow() const {
  // The tail only grows (the head goes back only under both locks, never
  // below the tail): a tail that is the same before and after the head was
  // read was the tail at that moment.
  for (;;) {
    const uint64_t tail = FTail.load(std::memory_order_acquire);
    const uint64_t head = FHead.load(std::memory_order_acquire);
    if (FTail.load(std::memory_order_acquire) == tail) return static_cast<uint32_t>(head - tail);
  }
}

void TCircularBuffer::GetAmounts(uint32_t& amount, uint32_t& highAmount) {
  amount = amountNow();
  highAmount = std::max(FHighAmount.load(std::memory_order_relaxed), amount);
}

uint32_t TCircularBuffer::Amount() { return amountNow(); }

uint32_t TCircularBuffer::HighAmount() {
  uint32_t amount, high;
  GetAmounts(amount, high);
  return high;
}

uint32_t TCircularBuffer::AvailableSpace() { return kSize - amountNow(); }

bool TCircularBuffer::DoResetEvent() { return FDoResetEvent.load(std::memory_order_relaxed); }

void TCircularBuffer::SetDoResetEvent(bool v) { FDoResetEvent.store(v, std::memory_order_relaxed); }

TDateTime TCircularBuffer::ReceivedTime() {
  if (!FWritten.load(std::memory_order_acquire)) return TDateTime{};
  const uint32_t ticks = FReceivedTicks.load(std::memory_order_relaxed);
  platform::Clock& clk = platform::clock();
  const auto wall = clk.now() - std::chrono::milliseconds(TicksBetween(ticks, clk.ticks32()));
  // Converted on demand: a zone lookup per write would cost more than the copy.
  return CivilToDateTime(clk.toLocal(std::chrono::time_point_cast<std::chrono::system_clock::duration>(wall)));
}

uint32_t TCircularBuffer::ReceivedTicks() { return FReceivedTicks.load(std::memory_order_relaxed); }
