#include "core/log/logger.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/crash_hook.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace {

using namespace std::chrono;

// Columns 1-22: time, blank, thread id, blank.
constexpr size_t kTextColumn = 22;
// Lines gathered before the buffer is written out regardless of time.
constexpr size_t kWriteBufferLimit = 32 * 1024;
// A line that comes later than this after the previous write goes out at
// once; closer lines form a burst and are gathered.
constexpr milliseconds kBurstWindow{2};
constexpr const char* kLineBreak = "\r\n";

std::atomic<void (*)()> gHandOverHook{nullptr};

void PutDigits(char* p, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::string Digits(int value, int width) {
  std::string s(static_cast<size_t>(width), '0');
  PutDigits(s.data(), value, width);
  return s;
}

// Length of the valid UTF-8 sequence that starts at s[i], or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if (b == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (b == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

void AppendLatin1(std::string& out, unsigned char b) {
  out += static_cast<char>(0xC0 | (b >> 6));
  out += static_cast<char>(0x80 | (b & 0x3F));
}

// Appends text so that the log stays valid UTF-8: valid sequences as they
// are, any other byte as the Latin-1 character it stands for.
void AppendUtf8(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      AppendLatin1(out, static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
}

// Splits "dir/name.ext" into "dir/name" and ".ext" (no extension: all stem).
void SplitExtension(const std::string& name, std::string* stem, std::string* ext) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    *stem = name;
    ext->clear();
  } else {
    *stem = name.substr(0, dot);
    *ext = name.substr(dot);
  }
}

}  // namespace

void TLogLine::Prepare(std::string_view prefix, std::string_view text) {
  Steady = platform::clock().steadyNow();
  ThreadId = platform::CurrentThreadId();
  Bytes.assign(kTextColumn, ' ');
  AppendUtf8(Bytes, prefix);
  AppendUtf8(Bytes, text);
  Bytes += kLineBreak;
}

// ---- the lock and the handed-over lines ------------------------------------------

// A bounded ring of slots with tickets: a caller takes the next ticket when
// its slot is free (the ring is full only while the holder is busy), puts its
// line in and marks it ready; the lock holder writes the lines in ticket
// order. A slot's Seq says whose turn it is: ticket t may fill it when
// Seq == t, it holds t's line when Seq == t + 1, and the holder frees it for
// the next round with t + kSlots.
struct TLogger::TLineRing {
  static constexpr uint64_t kSlots = 256;
  // A usual line fits into its slot, so the holder reads each line from a
  // few consecutive cache lines it can ask for ahead; a longer one is kept
  // in Long.
  struct alignas(64) Slot {
    std::atomic<uint64_t> Seq;
    uint32_t ThreadId = 0;
    uint16_t Size = 0;  // of the line in Short; 0: the line is in Long
    // Written by a flush at a crash that could not free the slot (a ticket
    // before it was not filled): whoever frees it later must not write it
    // again. Only the lock holder touches it.
    bool CrashWritten = false;
    SteadyTime Steady;
    std::string Long;
    char Short[256 - 56];

    std::string_view Bytes() const { return Size ? std::string_view(Short, Size) : std::string_view(Long); }
    void Fill(TLogLine& line) {
      ThreadId = line.ThreadId;
      Steady = line.Steady;
      if (line.Bytes.size() <= sizeof Short) {
        Size = static_cast<uint16_t>(line.Bytes.size());
        std::memcpy(Short, line.Bytes.data(), Size);
      } else {
        Size = 0;
        Long.swap(line.Bytes);
      }
    }
  };
  static_assert(sizeof(Slot) == 256);
  alignas(64) std::atomic<uint64_t> Tail{0};  // the next ticket; taken by callers
  alignas(64) std::atomic<uint64_t> Head{0};  // the next ticket to write; set under the lock
  // Callers that found the ring full wait for Freed to change (once a batch).
  std::atomic<uint32_t> Freed{0};
  std::atomic<int> Sleepers{0};
  Slot Slots[kSlots];

  TLineRing() {
    for (uint64_t i = 0; i < kSlots; ++i) Slots[i].Seq.store(i, std::memory_order_relaxed);
  }
  Slot& At(uint64_t ticket) { return Slots[ticket % kSlots]; }
  bool HasRoom() {
    const uint64_t tail = Tail.load(std::memory_order_relaxed);
    return static_cast<int64_t>(At(tail).Seq.load(std::memory_order_acquire) - tail) >= 0;
  }
  // Until the holder frees slots: spinning on one line that changes once a
  // batch, then asleep.
  void WaitForRoom() {
    for (int round = 0;; ++round) {
      const uint32_t seen = Freed.load(std::memory_order_seq_cst);
      if (HasRoom()) return;
      if (round < 256) {
        platform::CpuRelax();
        continue;
      }
      Sleepers.fetch_add(1, std::memory_order_seq_cst);
      if (!HasRoom()) Freed.wait(seen, std::memory_order_seq_cst);
      Sleepers.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }
  void NoteFreed() {
    Freed.fetch_add(1, std::memory_order_seq_cst);
    if (Sleepers.load(std::memory_order_seq_cst) > 0) Freed.notify_all();
  }
};

// Holds the lock for a scope: taken (or adopted from a successful try_lock)
// and released through Acquire and Release, so lines handed over are written
// on both sides.
class TLogger::Locked {
 public:
  explicit Locked(TLogger& logger) : FLogger(logger) { FLogger.Acquire(); }
  Locked(TLogger& logger, std::adopt_lock_t) : FLogger(logger) {}
  ~Locked() { FLogger.Release(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  TLogger& FLogger;
};

namespace {

// A wait for another thread that is in the middle of a few stores: spin
// first, then give the processor away (it may be that thread's).
void Backoff(int round) {
  if (round < 64)
    platform::CpuRelax();
  else
    std::this_thread::yield();
}

}  // namespace

// Lines handed over before the lock was taken go first: they were logged
// before whatever the holder does now (the caller's own earlier lines too, so
// a line still being put in is waited for).
void TLogger::Acquire() {
  FLockObj.lock();
  WriteHandedOver(true);
}

// A caller that handed its line over while the lock was held relies on the
// holder: after the unlock, a line ready at the head of the ring is written
// by whoever takes the lock next (this thread, when it gets it). A line not
// yet ready is its caller's: it tries the lock once it is. A caller asleep
// on the lock (an error line, say) is woken and writes them as it takes the
// lock; the holder leaves them to it rather than keep it waiting.
// While others keep handing lines over, a caller does not serve them for
// ever: after a few rounds the background writer, which takes the lock within
// milliseconds, is left to take them (unless there is none).
void TLogger::Release() {
  constexpr int kRounds = 8;
  for (int round = 0;; ++round) {
    if (FLockObj.unlock()) return;
    TLineRing* ring = FRing.load(std::memory_order_seq_cst);
    if (!ring) return;
    const uint64_t head = ring->Head.load(std::memory_order_seq_cst);
    if (ring->At(head).Seq.load(std::memory_order_seq_cst) != head + 1) return;
    if (round >= kRounds && WakeLogFlusher()) return;
    if (!FLockObj.try_lock()) return;  // the new holder takes them
    WriteHandedOver(false);
  }
}

TLogger::TLineRing* TLogger::Ring() {
  TLineRing* ring = FRing.load(std::memory_order_acquire);
  if (ring) return ring;
  auto made = std::make_unique<TLineRing>();
  if (FRing.compare_exchange_strong(ring, made.get(), std::memory_order_seq_cst)) return made.release();
  return ring;  // another thread made it first
}

void TLogger::HandOver(TLogLine& line) {
  TLineRing& ring = *Ring();
  // A ticket is taken only when the ring has room, so the holder seldom
  // meets a ticket that is taken but not yet filled.
  while (!ring.HasRoom()) {
    // Full: write the waiting lines out, or wait for the holder that does.
    if (FLockObj.try_lock()) {
      WriteHandedOver(false);
      Release();
    } else {
      ring.WaitForRoom();
    }
  }
  const uint64_t ticket = ring.Tail.fetch_add(1, std::memory_order_relaxed);
  if (auto hook = gHandOverHook.load(std::memory_order_acquire)) hook();
  // Others took the room meanwhile: this ticket's slot is freed once the
  // holder reaches it (or by this caller, when it gets the lock).
  for (int round = 0; ring.At(ticket).Seq.load(std::memory_order_acquire) != ticket; ++round) {
    if (FLockObj.try_lock()) {
      WriteHandedOver(false);
      Release();
    } else {
      Backoff(round);
    }
  }
  TLineRing::Slot& slot = ring.At(ticket);
  slot.Fill(line);
  slot.Seq.store(ticket + 1, std::memory_order_seq_cst);
  if (FLockObj.try_lock()) {
    WriteHandedOver(false);
    Release();
  }
}

// Without waiting, a holder takes a short batch at a time: a holder that
// loses its processor stalls every thread that logs, so it holds the lock
// only briefly.
bool TLogger::WriteHandedOver(bool waitForFilling) {
  constexpr uint64_t kBatch = 32;
  TLineRing* ring = FRing.load(std::memory_order_acquire);
  if (!ring) return true;
  uint64_t upTo = ring->Tail.load(std::memory_order_relaxed);
  if (!waitForFilling) upTo = std::min(upTo, ring->Head.load(std::memory_order_relaxed) + kBatch);
  return WriteHandedOver(*ring, upTo, waitForFilling) && upTo == ring->Tail.load(std::memory_order_relaxed);
}

// Writes the lines of the tickets below upTo in ticket order; at a ticket
// still being filled it waits or stops. True when every ticket below upTo is
// written. The time is read once for the batch. A line that cannot be placed
// (out of memory) is lost, but its slot is freed all the same.
bool TLogger::WriteHandedOver(TLineRing& ring, uint64_t upTo, bool waitForFilling) {
  const uint64_t first = ring.Head.load(std::memory_order_relaxed);
  uint64_t head = first;
  bool all = true;
  if (head < upTo) ReadClock();
  for (; head < upTo; ++head) {
    TLineRing::Slot& slot = ring.At(head);
    int round = 0;
    while (slot.Seq.load(std::memory_order_acquire) != head + 1 && waitForFilling) Backoff(round++);
    if (slot.Seq.load(std::memory_order_acquire) != head + 1) {
      all = false;
      break;
    }
    if (slot.CrashWritten) {
      slot.CrashWritten = false;
    } else {
      try {
        LogLineLocked(slot.Bytes(), slot.ThreadId, slot.Steady, false, true);
      } catch (...) {
      }
    }
    slot.Seq.store(head + TLineRing::kSlots, std::memory_order_release);
  }
  if (head != first) {
    ring.Head.store(head, std::memory_order_seq_cst);
    ring.NoteFreed();
  }
  return all;
}

TLogger::TLogger(int id) : Fid(id), FSavedArray(static_cast<size_t>(FSavedLimit)) {}

TLogger::~TLogger() {
  Close();
  delete FRing.load(std::memory_order_acquire);
}

void TLogger::Close() {
  Locked lock(*this);
  if (FClosed) return;
  LogItLocked("TLogger.Destroy(" + std::to_string(Fid) + ")");
  CloseLogFile();
  FClosed = true;
  FSaveEnabled = false;
  NoteWillWrite();
}

// ---- public operations ------------------------------------------------------

void TLogger::LogIt(std::string_view Text) {
  TLogLine line;
  line.Prepare({}, Text);
  LogIt(line);
}

void TLogger::LogError(std::string_view Text) {
  TLogLine line;
  line.Prepare("ERROR: ", Text);
  LogError(line);
}

void TLogger::LogAppend(std::string_view Text) {
  TLogLine line;
  line.Prepare({}, Text);
  LogAppend(line);
}

// Written at once when the lock is free and no line waits before it;
// otherwise handed over, behind the lines that wait.
void TLogger::LogIt(TLogLine& line) {
  if (FLockObj.try_lock()) {
    Locked lock(*this, std::adopt_lock);
    if (WriteHandedOver(false)) {
      LogLineLocked(line, false);
      return;
    }
  }
  HandOver(line);
}

void TLogger::LogError(TLogLine& line) {
  Locked lock(*this);
  // Marked before the write: should this very line start a new file, the
  // file that holds it must not count as free of errors.
  if (FLogFile) FErrorOccurred = true;
  LogLineLocked(line, true);
}

void TLogger::LogAppend(TLogLine& line) {
  Locked lock(*this);
  LogAppendLocked(line);
}

void TLogger::LogNewLine() {
  Locked lock(*this);
  if (!FLogFile || FNewLined) return;
  const size_t before = FWriteBuf.size();
  FWriteBuf += kLineBreak;
  FNewLined = true;
  WriteToFile(before, platform::clock().steadyNow(), false);
}

void TLogger::LogException(std::string_view Text, const std::string& className, std::string_view message,
                           std::string_view stackText) {
  Locked lock(*this);
  if (FLogFile) FErrorOccurred = true;
  LogItLocked("ERROR: " + std::string(Text));
  LogItLocked("EXCEP: " + className + " " + std::string(message));
  LogItLocked("STACK: " + std::string(stackText), true);
  if (!FLogFile && FSaveEnabled) WriteExceptionDump();
}

void TLogger::SetLimit(TLogLimitType aType, uint32_t aSize) {
  if (aType != logUnlimited && aType != logOverwrite && aType != logCreateNew) return;
  Locked lock(*this);
  uint32_t size = aType == logUnlimited ? 0 : (aSize == 0 ? kDefaultLogSizeLimit : aSize);
  if (aType != FLogLimitType || size != FLogSizeLimit) FLogLimitsChanged = true;
  FLogLimitType = aType;
  FLogSizeLimit = size;
}

void TLogger::SetSavePath(const std::string& Value) {
  Locked lock(*this);
  std::string dir = Value;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) {
    FSavePath.clear();
    return;
  }
  platform::ForceDirectories(dir);
  FSavePath = platform::IncludeTrailingPathDelimiter(dir);
}

void TLogger::SetLogFileName(const std::string& Name) {
  Locked lock(*this);
  if (FClosed || (Name == FLogFileName && !FLogLimitsChanged)) return;
  // From one file to the next the logger still counts as writing: a line
  // logged meanwhile waits for the new file instead of being dropped.
  FRotating = FLogFile != nullptr && !Name.empty();
  CloseLogFile();
  FRotating = false;
  FLogFileName = Name;
  FFileLimitType = FLogLimitType;
  FFileSizeLimit = FLogSizeLimit;
  if (OpenLogFile()) FLogLimitsChanged = false;
  NoteWillWrite();
}

void TLogger::Flush() {
  Locked lock(*this);
  FlushLocked();
}

void TLogger::SetHandOverHook(void (*hook)()) { gHandOverHook.store(hook, std::memory_order_release); }

bool TCrashWait::Step() {
  if (FSpins > 0) {
    --FSpins;
    platform::CpuRelax();
    return true;
  }
  if (FPauses > 0) {
    --FPauses;
    platform::CrashPause();
    return true;
  }
  return false;
}

// Only what is safe in a signal handler: the lock is tried, never waited for
// (the crashed thread may hold it), nothing is allocated, and the clock and
// the time zone are left alone: a handed-over line gets its thread column
// but no time of its own, so it reads as written with the line before it.
// A handed-over line whose caller has taken its ticket but not yet filled
// the slot is waited for only briefly (that thread may never run again);
// the lines behind it are written all the same, since their callers have
// returned.
void TLogger::FlushAtCrash(TCrashWait& wait) {
  while (!FLockObj.try_lock())
    if (!wait.Step()) return;
  TLineRing* ring = FRing.load(std::memory_order_acquire);
  if (FLogFile) {
    FLogFile->write(FWriteBuf.data(), FWriteBuf.size());
    FWriteBuf.clear();  // keeps its memory: no free either
  }
  if (FLogFile && ring) {
    uint64_t head = ring->Head.load(std::memory_order_relaxed);
    const uint64_t tail = ring->Tail.load(std::memory_order_acquire);
    bool inOrder = true;  // every ticket before this one is written and freed
    for (uint64_t ticket = head; ticket < tail; ++ticket) {
      TLineRing::Slot& slot = ring->At(ticket);
      while (slot.Seq.load(std::memory_order_acquire) != ticket + 1 && wait.Step()) {
      }
      if (slot.Seq.load(std::memory_order_acquire) != ticket + 1) {
        inOrder = false;
        continue;
      }
      // A line an earlier flush wrote behind a ticket still being filled
      // (terminate, then abort) is not written again.
      if (!slot.CrashWritten) {
        char* bytes = slot.Size ? slot.Short : slot.Long.data();
        const size_t size = slot.Size ? slot.Size : slot.Long.size();
        if (!FNewLined) FLogFile->write(kLineBreak, 2);
        FormatThreadColumn(bytes, slot.ThreadId);
        FLogFile->write(bytes, size);
        FNewLined = true;
      }
      if (inOrder) {
        slot.CrashWritten = false;
        slot.Seq.store(ticket + TLineRing::kSlots, std::memory_order_release);
        head = ticket + 1;
      } else {
        // Freed later, by whoever gets past the ticket still being filled.
        slot.CrashWritten = true;
      }
    }
    ring->Head.store(head, std::memory_order_seq_cst);
  }
  FLockObj.unlock();
}

std::string TLogger::ErrorMsg() {
  Locked lock(*this);
  return FErrorMsg;
}

bool TLogger::DeleteNoErrorFiles() {
  Locked lock(*this);
  return FDeleteNoErrorFiles;
}

void TLogger::SetDeleteNoErrorFiles(bool Value) {
  Locked lock(*this);
  FDeleteNoErrorFiles = Value;
}

bool TLogger::LogEnabled() {
  Locked lock(*this);
  return FLogFile != nullptr;
}

std::string TLogger::LogFileName() {
  Locked lock(*this);
  return FInternLogFileName;
}

bool TLogger::SaveEnabled() {
  Locked lock(*this);
  return FSaveEnabled;
}

void TLogger::SetSaveEnabled(bool Value) {
  Locked lock(*this);
  if (FClosed) return;
  FSaveEnabled = Value;
  NoteWillWrite();
}

std::string TLogger::SavePath() {
  Locked lock(*this);
  return FSavePath;
}

uint32_t TLogger::LogSizeLimit() {
  Locked lock(*this);
  return FLogSizeLimit;
}

TLogLimitType TLogger::LogLimitType() {
  Locked lock(*this);
  return FLogLimitType;
}

// ---- lines --------------------------------------------------------------------

void TLogger::LogItLocked(std::string_view Text, bool urgent) {
  TLogLine line;
  line.Prepare({}, Text);
  LogLineLocked(line, urgent);
}

void TLogger::LogLineLocked(TLogLine& line, bool urgent) {
  LogLineLocked(line.Bytes, line.ThreadId, line.Steady, urgent, false);
}

// bytes: a prepared line (blank columns, text, CR LF).
void TLogger::LogLineLocked(std::string_view bytes, uint32_t threadId, SteadyTime steady, bool urgent,
                            bool timeRead) {
  if (FLogFile) {
    const size_t before = FWriteBuf.size();
    if (!FNewLined) FWriteBuf += kLineBreak;
    const size_t at = FWriteBuf.size();
    FWriteBuf += bytes;
    if (!timeRead) ReadClock();
    FormatColumns(FWriteBuf.data() + at, threadId);
    FNewLined = true;
    FCheckSize = true;
    WriteToFile(before, steady, urgent);
  } else if (FSaveEnabled) {
    if (!timeRead) ReadClock();
    FormatColumns(SaveLine(bytes.substr(0, bytes.size() - 2)).data(), threadId);
  }
}

// LogAppend: only into a file; a new line gets its columns, an open line is
// continued with the bare text.
void TLogger::LogAppendLocked(TLogLine& line) {
  if (!FLogFile) return;
  const size_t before = FWriteBuf.size();
  std::string_view bytes = std::string_view(line.Bytes).substr(0, line.Bytes.size() - 2);
  if (FNewLined) {
    FormatLine(line);
    FWriteBuf += bytes;
  } else {
    FWriteBuf += bytes.substr(kTextColumn);
  }
  FNewLined = false;
  FCheckSize = false;
  WriteToFile(before, line.Steady, false);
}

// Every line takes the latest reading, and a reading is made under the lock
// before the lines it stamps: times never run backwards in the file.
void TLogger::ReadClock() { FNowMs = duration_cast<milliseconds>(platform::clock().now().time_since_epoch()).count(); }

void TLogger::FormatLine(TLogLine& line) {
  ReadClock();
  FormatColumns(line.Bytes.data(), line.ThreadId);
}

// Fills the time column when the time differs from the previous line's, the
// thread column when the thread does.
void TLogger::FormatColumns(char* columns, uint32_t threadId) {
  platform::Clock& clk = platform::clock();
  const int64_t ms = FNowMs;
  if (ms != FLastTime) {
    const int64_t second = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    if (second != FCachedSecond) {
      FCachedCivil = clk.toLocal(system_clock::time_point(milliseconds(second * 1000)));
      FCachedSecond = second;
    }
    PutDigits(columns, FCachedCivil.hour, 2);
    columns[2] = ':';
    PutDigits(columns + 3, FCachedCivil.minute, 2);
    columns[5] = ':';
    PutDigits(columns + 6, FCachedCivil.second, 2);
    columns[8] = '.';
    PutDigits(columns + 9, static_cast<int>(ms - second * 1000), 3);
    FLastTime = ms;
  }
  FormatThreadColumn(columns, threadId);
}

void TLogger::FormatThreadColumn(char* columns, uint32_t threadId) {
  if (threadId != FLastThreadId) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) columns[13 + i] = kHex[(threadId >> (28 - 4 * i)) & 0xF];
    FLastThreadId = threadId;
  }
}

std::string& TLogger::SaveLine(std::string_view line) {
  std::string& saved = FSavedArray[static_cast<size_t>(FSaveIndex)];
  saved.assign(line);
  if (++FSaveIndex >= FSavedLimit) {
    FSaveIndex = 0;
    FSaveFull = true;
  }
  return saved;
}

// ---- file ---------------------------------------------------------------------

// New bytes were added to FWriteBuf behind `before`; decides whether the
// buffer goes out now, then checks the size when a line was ended.
void TLogger::WriteToFile(size_t before, SteadyTime now, bool urgent) {
  if (urgent || FWriteBuf.size() >= kWriteBufferLimit || now - FLastFlush >= kBurstWindow) {
    FlushLocked();
    FLastFlush = now;
  } else if (before == 0 && !WakeLogFlusher()) {
    FlushLocked();  // no background writer: nothing may wait in the buffer
  }
  if (FCheckSize && FLogFile) CheckLogSize();
}

void TLogger::FlushLocked() {
  if (FWriteBuf.empty()) return;
  if (!FLogFile) {
    FWriteBuf.clear();
    return;
  }
  bool ok = FLogFile->write(FWriteBuf.data(), FWriteBuf.size());
  FWriteBuf.clear();
  if (!ok) ReleaseFile();
}

// A failed write ends the file: the logger goes on as one without file, and a
// later SetLogFileName with the same name tries again.
void TLogger::ReleaseFile() {
  FLogFile.reset();
  NoteWillWrite();
  FWriteBuf.clear();
  FLogFileName.clear();
  FInternLogFileName.clear();
}

uint64_t TLogger::FilePosition() const { return FLogFile ? FLogFile->position() + FWriteBuf.size() : 0; }

std::string TLogger::DateTimeText() {
  platform::CivilTime c = platform::clock().localNow();
  return Digits(c.year, 4) + "-" + Digits(c.month, 2) + "-" + Digits(c.day, 2) + " " + Digits(c.hour, 2) + ":" +
         Digits(c.minute, 2) + ":" + Digits(c.second, 2);
}

std::string TLogger::MakeLogFileName(const std::string& name) {
  if (FFileLimitType != logCreateNew) return name;
  platform::CivilTime c = platform::clock().localNow();
  std::string stem, ext;
  SplitExtension(name, &stem, &ext);
  return stem + "_" + Digits(c.year, 4) + Digits(c.month, 2) + Digits(c.day, 2) + "_" + Digits(c.hour, 2) +
         Digits(c.minute, 2) + Digits(c.second, 2) + ext;
}

// The time-stamped name for a new file; when that name is taken (a second
// file within one second, or another logger with the same base name) a
// counter is added, so a new file never replaces an existing one.
std::string TLogger::FreeNewFileName(const std::string& name, const std::string& avoid) {
  const std::string stamped = MakeLogFileName(name);
  if (stamped != avoid && !platform::FileExists(stamped)) return stamped;
  std::string stem, ext;
  SplitExtension(stamped, &stem, &ext);
  for (int n = 1; n < 100000; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + ext;
    if (candidate != avoid && !platform::FileExists(candidate)) return candidate;
  }
  return stamped;
}

bool TLogger::OpenLogFile(const std::string* exactName) {
  FErrorMsg.clear();
  if (FLogFileName.empty()) {
    FInternLogFileName.clear();
    return true;
  }
  std::unique_ptr<platform::LogFile> file;
  std::string name;
  if (FFileLimitType == logCreateNew) {
    name = exactName ? *exactName : FreeNewFileName(FLogFileName, std::string());
    for (int attempt = 0; attempt < 100; ++attempt) {
      platform::LogFile::Status status;
      file = platform::LogFile::open(name, platform::LogFile::Mode::CreateNew, &status);
      if (file || status != platform::LogFile::Status::Exists) break;
      name = FreeNewFileName(FLogFileName, name);  // taken meanwhile by someone else
    }
  } else {
    name = FLogFileName;
    file = platform::LogFile::open(name, platform::LogFile::Mode::OpenOrCreate);
    // Emptied only once it is ours: a file another writer holds stays intact.
    if (file && !file->truncate()) file.reset();
  }
  if (!file) {
    FErrorMsg = "Logfile not created: " + name;
    FLogFileName.clear();
    FInternLogFileName.clear();
    return false;
  }
  FInternLogFileName = name;
  FLogFile = std::move(file);
  NoteWillWrite();
  FWriteBuf.clear();
  FErrorOccurred = false;
  const bool guard = FDontCheckSize;
  FDontCheckSize = true;  // the opening lines never start a new file
  LogItLocked(DateTimeText() + " Log file opened: " + FInternLogFileName);
  LogItLocked("ID=" + std::to_string(Fid) + ", SizeLimit=" + std::to_string(FFileSizeLimit) +
                  ", Type=" + LogLimitTypeToString(FFileLimitType),
              true);
  FDontCheckSize = guard;
  if (!FLogFile) {  // the opening lines could not be written
    FErrorMsg = "Logfile not created: " + name;
    return false;
  }
  return true;
}

void TLogger::CloseLogFile() {
  if (!FLogFile) return;
  const bool guard = FDontCheckSize;
  FDontCheckSize = true;
  if (FFileLimitType == logOverwrite) {
    // Older text may follow in the file: the banner marks where the log ends.
    const std::string stars(57, '*');
    TLogLine closed;
    closed.Prepare({}, "Log file closed, " + DateTimeText());
    FormatLine(closed);
    FWriteBuf += kLineBreak + stars + kLineBreak + stars + kLineBreak;
    FWriteBuf += closed.Bytes;
    FWriteBuf += stars + kLineBreak + stars + kLineBreak;
    FNewLined = true;
  } else {
    LogItLocked("Log file closed, " + DateTimeText());
  }
  FDontCheckSize = guard;
  FlushLocked();
  FLogFile.reset();
  NoteWillWrite();
}

void TLogger::CheckLogSize() {
  if (FDontCheckSize) return;
  if (FFileLimitType == logUnlimited || !FLogFile || FilePosition() < FFileSizeLimit) return;
  FDontCheckSize = true;
  LogItLocked("LogSizeLimit (" + std::to_string(FFileSizeLimit) + ") reached " + DateTimeText(), true);
  if (FLogFile && FFileLimitType == logCreateNew) {
    const std::string next = FreeNewFileName(FLogFileName, FInternLogFileName);
    LogItLocked("Continue in next Log file: " + next, true);
    const std::string previous = FInternLogFileName;
    const bool hadError = FErrorOccurred;
    // Between the files the logger still counts as writing: a line logged
    // meanwhile waits for the next file instead of being dropped.
    FRotating = true;
    CloseLogFile();
    FLastThreadId = 0;
    FLastTime = 0;
    bool deleted = false;
    if (!previous.empty() && FDeleteNoErrorFiles && !hadError) deleted = platform::LogFile::remove(previous);
    FRotating = false;
    const bool opened = !FLogFileName.empty() && OpenLogFile(&next);
    NoteWillWrite();
    if (opened && deleted) LogItLocked("Previous logfile deleted: " + previous, true);
  } else if (FLogFile && FFileLimitType == logOverwrite) {
    FlushLocked();
    if (FLogFile && (!FLogFile->truncate() || !FLogFile->seek(0))) ReleaseFile();
    if (FLogFile) {
      FLastThreadId = 0;
      FLastTime = 0;
      LogItLocked("Log file overwritten: " + FInternLogFileName + ", " + DateTimeText(), true);
    }
  }
  FDontCheckSize = false;
}

void TLogger::WriteExceptionDump() {
  platform::CivilTime c = platform::clock().localNow();
  const std::string base = FSavePath + "ExceptionLog_" + std::to_string(Fid) + "_" + Digits(c.year, 4) +
                           Digits(c.month, 2) + Digits(c.day, 2) + "_" + Digits(c.hour, 2) + Digits(c.minute, 2) +
                           Digits(c.second, 2) + "." + Digits(c.millisecond, 3);
  std::unique_ptr<platform::LogFile> file;
  // Two dumps within one millisecond must not replace each other.
  for (int n = 0; n < 100 && !file; ++n) {
    platform::LogFile::Status status;
    file =
        platform::LogFile::open(base + (n == 0 ? std::string() : std::string("_").append(std::to_string(n))) + ".txt",
                                platform::LogFile::Mode::CreateNew, &status);
    if (!file && status != platform::LogFile::Status::Exists) return;
  }
  if (!file) return;
  std::string text;
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      text += FSavedArray[static_cast<size_t>(i)];
      text += kLineBreak;
    }
  };
  if (FSaveFull) add(FSaveIndex, FSavedLimit);
  add(0, FSaveIndex);
  file->write(text.data(), text.size());
}
