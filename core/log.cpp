#include "core/log.h"

#include <atomic>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logger.h"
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

LogFacility& Facility() {
  static LogFacility* facility = [] {
    auto* f = new LogFacility;
    // Without LogShutdown (tests, an early exit) buffered lines still reach
    // their files.
    std::atexit(FlushAllAtExit);
    return f;
  }();
  return *facility;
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

// A logger that neither writes nor keeps lines costs the caller one lookup.
template <class Fn>
void LogPrepared(int LogId, std::string_view prefix, std::string_view Text, Fn&& fn) {
  try {
    TLogger* logger = Facility().find(LogId);
    if (!logger || !logger->WillWrite()) return;
    TLogLine& line = ThreadLine();
    line.Prepare(prefix, Text);
    fn(*logger, line);
  } catch (...) {
    // Nothing raises to the caller.
  }
}

}  // namespace

void Log(int LogId, std::string_view Text) {
  LogPrepared(LogId, {}, Text, [](TLogger& l, TLogLine& line) { l.LogIt(line); });
}

void LogWarning(int LogId, std::string_view Text) {
  LogPrepared(LogId, "WARN:  ", Text, [](TLogger& l, TLogLine& line) { l.LogIt(line); });
}

void LogError(int LogId, std::string_view Text) {
  LogPrepared(LogId, "ERROR: ", Text, [](TLogger& l, TLogLine& line) { l.LogError(line); });
}

void LogException(int LogId, std::string_view Text, const std::exception& E) {
  try {
    const std::string className = platform::ExceptionClassName(E);
    const char* what = E.what();
    WithLogger(LogId, [&](TLogger& l) { l.LogException(Text, className, what ? what : "", ""); });
  } catch (...) {
  }
}

void LogAppend(int LogId, std::string_view Text) {
  LogPrepared(LogId, {}, Text, [](TLogger& l, TLogLine& line) { l.LogAppend(line); });
}

void LogNewLine(int LogId) {
  WithLogger(LogId, [](TLogger& l) { l.LogNewLine(); });
}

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
