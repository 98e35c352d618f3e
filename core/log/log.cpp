#include "core/log/log.h"

#include <atomic>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "platform/crash_hook.h"
#include "platform/event.h"
#include "platform/fast_mutex.h"
#include "platform/log_file.h"
#include "platform/thread.h"

namespace {

// After the first line of a burst the background writer waits this long, so
// that one write takes the rest of the burst.
constexpr uint32_t kFlushDelayMs = 10;

// The list lock: taken to create loggers, to shut down and by the
// background writer. A log call takes only its own logger's lock: it finds
// its logger through the directory below without any lock.
using ListLock = platform::FastMutex;

// Log ids index a directory of fixed-size chunks that never move once
// published, so a reader needs only acquire loads. Loggers are never freed
// while the process runs: shut-down closes them (a closed logger ignores
// every call), so a call that found its logger just before can never touch
// freed memory.
constexpr size_t kChunkBits = 8;
constexpr size_t kChunkSize = size_t{1} << kChunkBits;
constexpr size_t kMaxChunks = 4096;  // about a million ids
using LoggerChunk = std::array<std::atomic<TLogger*>, kChunkSize>;

struct LogFacility {
  // Never destroyed: threads may still log while the process ends, and a call
  // after LogShutdown must find an intact lock and no logger rather than a
  // freed mutex.
  ListLock listLock;
  bool shutDown = false;               // under listLock
  std::atomic<int> count{0};           // ids below count are published; 0 after shut-down
  std::array<std::atomic<LoggerChunk*>, kMaxChunks> chunks{};
  std::vector<std::unique_ptr<TLogger>> owned;  // under listLock; kept until exit
  std::vector<std::unique_ptr<LoggerChunk>> ownedChunks;

  // Background writer: writes out what a burst left in the buffers.
  std::mutex flusherLock;  // leaf lock: guards the thread handle and stopping
  std::thread flusher;
  bool flusherStarted = false;
  bool stopping = false;
  platform::Event pending{false};  // auto-reset: some buffer holds lines
  platform::Event stop{true};      // manual-reset: shut-down

  TLogger* find(int id) const {
    if (id < 0 || id >= count.load(std::memory_order_acquire)) return nullptr;
    const auto index = static_cast<size_t>(id);
    LoggerChunk* chunk = chunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? (*chunk)[index & (kChunkSize - 1)].load(std::memory_order_acquire) : nullptr;
  }
};

void FlushAllAtExit();
void FlushAllAtCrash();

// The facility as the crash flush finds it: a signal handler must not run
// the initialisation of a function-local static.
std::atomic<LogFacility*> gFacility{nullptr};

LogFacility& Facility() {
  static LogFacility* facility = [] {
    auto* f = new LogFacility;
    gFacility.store(f, std::memory_order_release);
    // Without LogShutdown (tests, an early exit) buffered lines still reach
    // their files; at a crash, the lines just before it most of all.
    std::atexit(FlushAllAtExit);
    platform::SetCrashFlush(FlushAllAtCrash);
    return f;
  }();
  return *facility;
}

// Runs in a signal handler: the loggers are found through the lock-free
// directory, never under the list lock. A logger whose lock stays taken (by
// the thread that crashed, say) is given up once the time all loggers share
// is spent.
void FlushAllAtCrash() {
  LogFacility* f = gFacility.load(std::memory_order_acquire);
  if (!f) return;
  TCrashWait wait;
  const int count = f->count.load(std::memory_order_acquire);
  for (int id = 0; id < count; ++id)
    if (TLogger* logger = f->find(id)) logger->FlushAtCrash(wait);
}

void FlushAllAtExit() {
  LogFacility& f = Facility();
  std::lock_guard<ListLock> lock(f.listLock);
  if (f.shutDown) return;
  for (auto& logger : f.owned) logger->Flush();
}

void FlusherLoop() {
  platform::SetCurrentThreadName("LogFlush");
  LogFacility& f = Facility();
  for (;;) {
    f.pending.wait(platform::Event::kInfinite);
    // Real time, not the process clock: this only decides when text reaches
    // the disk, and a test's fake clock must not be moved by this thread.
    f.stop.wait(kFlushDelayMs);
    try {
      std::lock_guard<ListLock> lock(f.listLock);
      if (f.shutDown) return;
      for (auto& logger : f.owned) logger->Flush();
    } catch (...) {
      // Nothing leaves a thread function; the next line retries the write.
    }
    std::lock_guard<std::mutex> lock(f.flusherLock);
    if (f.stopping) return;
  }
}

// Runs fn on the logger of id (which takes its own lock); fallback for an
// unknown id or after shut-down.
// Nothing raises to the caller: a failure (out of memory) loses the call.
template <class R, class Fn>
R WithLogger(int id, R fallback, Fn&& fn) {
  try {
    TLogger* logger = Facility().find(id);
    if (!logger) return fallback;  // also after shut-down
    return fn(*logger);
  } catch (...) {
    return fallback;
  }
}

template <class Fn>
void WithLogger(int id, Fn&& fn) {
  WithLogger(id, 0, [&](TLogger& logger) {
    fn(logger);
    return 0;
  });
}

}  // namespace

std::string LogLimitTypeToString(TLogLimitType t) {
  switch (t) {
    case logUnlimited:
      return "logUnlimited";
    case logOverwrite:
      return "logOverwrite";
    case logCreateNew:
      return "logCreateNew";
  }
  return std::to_string(static_cast<unsigned>(t));
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

bool WakeLogFlusher() {
  LogFacility& f = Facility();
  {
    std::lock_guard<std::mutex> lock(f.flusherLock);
    if (f.stopping) return false;
    if (!f.flusherStarted) {
      try {
        f.flusher = std::thread(FlusherLoop);
      } catch (...) {
        return false;
      }
      f.flusherStarted = true;
    }
  }
  f.pending.set();
  return true;
}

int CreateLogger() { return CreateLoggers(1); }

int CreateLoggers(int count) {
  LogFacility& f = Facility();
  try {
    std::lock_guard<ListLock> lock(f.listLock);
    const size_t first = f.owned.size();
    if (f.shutDown || count < 1 || first + static_cast<size_t>(count) > kMaxChunks * kChunkSize) return -1;
    // All or none: built aside (chunks included), then published without a
    // further allocation.
    std::vector<std::unique_ptr<TLogger>> added;
    for (int i = 0; i < count; ++i) added.push_back(std::make_unique<TLogger>(static_cast<int>(first) + i));
    const size_t last = first + added.size() - 1;
    std::vector<std::pair<size_t, std::unique_ptr<LoggerChunk>>> newChunks;
    for (size_t c = first >> kChunkBits; c <= last >> kChunkBits; ++c)
      if (!f.chunks[c].load(std::memory_order_relaxed)) newChunks.emplace_back(c, std::make_unique<LoggerChunk>());
    f.owned.reserve(f.owned.size() + added.size());
    f.ownedChunks.reserve(f.ownedChunks.size() + newChunks.size());
    for (auto& [c, chunk] : newChunks) {
      f.chunks[c].store(chunk.get(), std::memory_order_release);
      f.ownedChunks.push_back(std::move(chunk));
    }
    for (auto& logger : added) {
      const size_t index = f.owned.size();
      (*f.chunks[index >> kChunkBits].load(std::memory_order_relaxed))[index & (kChunkSize - 1)].store(
          logger.get(), std::memory_order_release);
      f.owned.push_back(std::move(logger));
    }
    f.count.store(static_cast<int>(f.owned.size()), std::memory_order_release);
    return static_cast<int>(first);
  } catch (...) {
    return -1;
  }
}

namespace {

// The line is made ready (UTF-8 check, copy, thread id) before any lock is
// taken, so threads that log at once do that work side by side and the locks
// are held only to place it. One buffer per thread: no allocation per line.
TLogLine& ThreadLine() {
  thread_local TLogLine line;
  return line;
}

enum class HeldKind : uint8_t { Plain, Warning, Error, Append, NewLine, Exception };

struct HeldEntry {
  int id;
  HeldKind kind;
  std::string text, className, message;
};

}  // namespace

struct TLogHold::Lines {
  std::vector<HeldEntry> entries;
  bool overflowed = false;
};

namespace {

// The active hold of this thread, if any.
thread_local TLogHold::Lines* tHeld = nullptr;

void WriteHeld(const std::vector<HeldEntry>& entries);

// Takes the call into the thread's hold; false when there is none. A hold at
// its limit writes what it has and lets this line and the rest through.
bool Held(int LogId, HeldKind kind, std::string_view text, std::string_view className = {},
          std::string_view message = {}) {
  TLogHold::Lines* held = tHeld;
  if (!held) return false;
  if (held->entries.size() >= TLogHold::kLimit) {
    tHeld = nullptr;
    held->overflowed = true;
    WriteHeld(held->entries);
    held->entries.clear();
    return false;
  }
  held->entries.push_back({LogId, kind, std::string(text), std::string(className), std::string(message)});
  return true;
}

// A logger that neither writes nor keeps lines costs the caller one lookup.
template <class Fn>
void LogPrepared(int LogId, HeldKind kind, std::string_view prefix, std::string_view Text, Fn&& fn) {
  try {
    TLogger* logger = Facility().find(LogId);
    if (!logger || !logger->WillWrite()) return;
    if (Held(LogId, kind, Text)) return;
    TLogLine& line = ThreadLine();
    line.Prepare(prefix, Text);
    fn(*logger, line);
  } catch (...) {
    // Nothing raises to the caller.
  }
}

}  // namespace

void Log(int LogId, std::string_view Text) {
  LogPrepared(LogId, HeldKind::Plain, {}, Text, [](TLogger& l, TLogLine& line) { l.LogIt(line); });
}

void LogWarning(int LogId, std::string_view Text) {
  LogPrepared(LogId, HeldKind::Warning, "WARN:  ", Text, [](TLogger& l, TLogLine& line) { l.LogIt(line); });
}

void LogError(int LogId, std::string_view Text) {
  LogPrepared(LogId, HeldKind::Error, "ERROR: ", Text, [](TLogger& l, TLogLine& line) { l.LogError(line); });
}

void LogException(int LogId, std::string_view Text, const std::exception& E) {
  try {
    const std::string className = platform::ExceptionClassName(E);
    const char* what = E.what();
    if (LogWillWrite(LogId) && Held(LogId, HeldKind::Exception, Text, className, what ? what : "")) return;
    WithLogger(LogId, [&](TLogger& l) { l.LogException(Text, className, what ? what : "", ""); });
  } catch (...) {
  }
}

void LogAppend(int LogId, std::string_view Text) {
  LogPrepared(LogId, HeldKind::Append, {}, Text, [](TLogger& l, TLogLine& line) { l.LogAppend(line); });
}

void LogNewLine(int LogId) {
  if (LogWillWrite(LogId) && Held(LogId, HeldKind::NewLine, {})) return;
  WithLogger(LogId, [](TLogger& l) { l.LogNewLine(); });
}

TLogHold::TLogHold() {
  if (tHeld) return;
  try {
    FLines = new Lines();
  } catch (...) {
    return;  // without memory nothing is held
  }
  tHeld = FLines;
}

TLogHold::~TLogHold() { Release(); }

std::string TLogHold::Text() const {
  std::string t;
  if (!FLines) return t;
  if (FLines->overflowed) t = "overflowed\n";
  for (const HeldEntry& e : FLines->entries) {
    t += std::to_string(e.id) + ' ' + std::to_string(static_cast<int>(e.kind)) + ' ' + e.text;
    if (e.kind == HeldKind::Exception) t += ' ' + e.className + ' ' + e.message;
    t += '\n';
  }
  return t;
}

void TLogHold::Drop() {
  if (!FLines) return;
  if (tHeld == FLines) tHeld = nullptr;
  delete FLines;
  FLines = nullptr;
}

void TLogHold::Release() {
  if (!FLines) return;
  if (tHeld == FLines) tHeld = nullptr;
  std::unique_ptr<Lines> lines(FLines);
  FLines = nullptr;
  WriteHeld(lines->entries);
}

namespace {

void WriteHeld(const std::vector<HeldEntry>& entries) {
  for (const HeldEntry& e : entries) {
    switch (e.kind) {
      case HeldKind::Plain: Log(e.id, e.text); break;
      case HeldKind::Warning: LogWarning(e.id, e.text); break;
      case HeldKind::Error: LogError(e.id, e.text); break;
      case HeldKind::Append: LogAppend(e.id, e.text); break;
      case HeldKind::NewLine: LogNewLine(e.id); break;
      case HeldKind::Exception:
        WithLogger(e.id, [&](TLogger& l) { l.LogException(e.text, e.className, e.message, ""); });
        break;
    }
  }
}

}  // namespace

bool LogWillWrite(int LogId) {
  const TLogger* logger = Facility().find(LogId);
  return logger && logger->WillWrite();
}

bool IsLogEnabled(int LogId) {
  return WithLogger(LogId, false, [](TLogger& l) { return l.LogEnabled(); });
}

std::string GetLogFileName(int LogId) {
  return WithLogger(LogId, std::string(), [](TLogger& l) { return l.LogFileName(); });
}

void SetLogFileName(int LogId, const std::string& Name) {
  WithLogger(LogId, [&](TLogger& l) { l.SetLogFileName(Name); });
}

std::string GetLogErrorMsg(int LogId) {
  return WithLogger(LogId, std::string(), [](TLogger& l) { return l.ErrorMsg(); });
}

void SetLogLimit(int LogId, TLogLimitType aType, uint32_t aSize) {
  WithLogger(LogId, [&](TLogger& l) { l.SetLimit(aType, aSize); });
}

void SetLogDeleteNoErrorFiles(int LogId, bool Value) {
  WithLogger(LogId, [&](TLogger& l) { l.SetDeleteNoErrorFiles(Value); });
}

void SetLogSaveEnabled(int LogId, bool Value) {
  WithLogger(LogId, [&](TLogger& l) { l.SetSaveEnabled(Value); });
}

void SetLogSavePath(int LogId, const std::string& Path) {
  WithLogger(LogId, [&](TLogger& l) { l.SetSavePath(Path); });
}

void LogFlush(int LogId) {
  WithLogger(LogId, [](TLogger& l) { l.Flush(); });
}

void LogShutdown() {
  LogFacility& f = Facility();
  {
    std::lock_guard<ListLock> lock(f.listLock);
    if (f.shutDown) return;
    f.shutDown = true;
    f.count.store(0, std::memory_order_release);
    if (!f.owned.empty()) f.owned[0]->LogIt("LogUnit.finalization");
    // Each logger logs its destroy line and closes its file; a call that
    // found it just before now meets a closed logger.
    for (auto& logger : f.owned) logger->Close();
  }
  std::thread flusher;
  {
    std::lock_guard<std::mutex> lock(f.flusherLock);
    f.stopping = true;
    flusher = std::move(f.flusher);
  }
  f.stop.set();
  f.pending.set();
  if (flusher.joinable()) flusher.join();
}
