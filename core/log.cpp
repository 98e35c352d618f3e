#include "core/log.h"

#include <atomic>
#include <climits>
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

// The list lock. Every log call takes it, so under contention it decides the
// throughput; it is mostly held for a fraction of a microsecond.
using ListLock = platform::FastMutex;

struct LogFacility {
  // The list lock. Never destroyed: threads may still log while the process
  // ends, and a call after LogShutdown must find an intact lock and an empty
  // list rather than a freed mutex.
  ListLock listLock;
  // Index = log id. Beside the lock, so a call finds both in one cache line.
  bool shutDown = false;
  std::vector<std::unique_ptr<TLogger>> loggers;

  // Background writer: writes out what a burst left in the buffers.
  std::mutex flusherLock;  // leaf lock: guards the thread handle and stopping
  std::thread flusher;
  bool flusherStarted = false;
  bool stopping = false;
  platform::Event pending{false};  // auto-reset: some buffer holds lines
  platform::Event stop{true};      // manual-reset: shut-down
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
  for (auto& logger : f.loggers) logger->Flush();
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
      for (auto& logger : f.loggers) logger->Flush();
    } catch (...) {
      // Nothing leaves a thread function; the next line retries the write.
    }
    std::lock_guard<std::mutex> lock(f.flusherLock);
    if (f.stopping) return;
  }
}

// Runs fn on the logger of id under the list lock; fallback for an unknown id
// or after shut-down.
// Nothing raises to the caller: a failure (out of memory) loses the call.
template <class R, class Fn>
R WithLogger(int id, R fallback, Fn&& fn) {
  LogFacility& f = Facility();
  try {
    std::lock_guard<ListLock> lock(f.listLock);
    if (id < 0 || static_cast<size_t>(id) >= f.loggers.size()) return fallback;  // also after shut-down
    return fn(*f.loggers[static_cast<size_t>(id)]);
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
    if (f.shutDown || count < 1 || f.loggers.size() > static_cast<size_t>(INT_MAX - count)) return -1;
    const int first = static_cast<int>(f.loggers.size());
    // All or none: built aside, then appended without a further allocation.
    std::vector<std::unique_ptr<TLogger>> added;
    for (int i = 0; i < count; ++i) added.push_back(std::make_unique<TLogger>(first + i));
    f.loggers.reserve(f.loggers.size() + added.size());
    for (auto& logger : added) f.loggers.push_back(std::move(logger));
    return first;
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

template <class Fn>
void LogPrepared(int LogId, std::string_view prefix, std::string_view Text, Fn&& fn) {
  try {
    TLogLine& line = ThreadLine();
    line.Prepare(prefix, Text);
    WithLogger(LogId, [&](TLogger& l) { fn(l, line); });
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
    if (!f.loggers.empty()) f.loggers[0]->LogIt("LogUnit.finalization");
    // Each logger logs its destroy line and closes its file.
    for (auto& logger : f.loggers) logger.reset();
    f.loggers.clear();
    f.loggers.shrink_to_fit();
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
