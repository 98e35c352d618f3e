#pragma once
// One numbered logger of the log facility (see core/log/log.h for the line layout
// and the public functions). Components log through the free functions with
// their log id; TLogger is the object behind an id.
//
// Every public method takes the logger's own lock; the facility calls them
// with its list lock held (order: list lock, then logger lock).
//
// Many threads logging to one logger: a plain line whose caller finds the
// lock taken is handed over instead of waited for. The caller puts it in the
// logger's ring of handed-over lines and returns; whoever holds the lock
// writes the ring's lines in the order they were handed over, before its own
// work and again after it unlocks, so no line is left behind. Lines thus leave
// the callers' cores in batches and the lock changes hands once a batch, not
// once a line. Error lines and every other call take the lock and wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"
#include "platform/fast_mutex.h"
#include "platform/clock.h"
#include "platform/log_file.h"

// One line made ready before any lock is taken: the text (already valid
// UTF-8) behind 22 blank column characters, with CR LF, and the thread that
// logs it. The time is read and the columns are filled in under the logger's
// lock, where the previous line is known, so times never run backwards.
struct TLogLine {
  std::string Bytes;
  uint32_t ThreadId = 0;
  std::chrono::steady_clock::time_point Steady;  // decides when the buffer is written out
  // Bytes := columns + prefix + text + CR LF; reads the thread id.
  void Prepare(std::string_view prefix, std::string_view text);
};

// How long a flush at a crash may wait for other threads, all loggers
// together: a thread that holds a logger's lock, or has half handed a line
// over, may be the one that crashed and never go on.
class TCrashWait {
 public:
  // One step of waiting; false once the time is spent.
  bool Step();

 private:
  int FSpins = 4096;   // for a thread busy on another core
  int FPauses = 2000;  // for one that waits for a processor: about 0.2 s
};

class TLogger {
 public:
  explicit TLogger(int id = 0);
  // Closes (see Close).
  ~TLogger();
  // Logs "TLogger.Destroy(<id>)" and closes the file; afterwards every call
  // is ignored. Idempotent.
  void Close();
  // A file is open or lines are kept (saving enabled): lock-free.
  bool WillWrite() const { return FWillWrite.load(std::memory_order_relaxed); }
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  void LogIt(std::string_view Text);
  void LogError(std::string_view Text);
  void LogAppend(std::string_view Text);
  // The same with a line prepared outside the lock (the facility's path).
  // line.Bytes may be changed.
  void LogIt(TLogLine& line);
  void LogError(TLogLine& line);  // line prepared with the "ERROR: " prefix
  void LogAppend(TLogLine& line);
  void LogNewLine();
  // The three exception lines and, without file but with saving enabled, the
  // dump of the saved lines.
  void LogException(std::string_view Text, const std::string& className, std::string_view message,
                    std::string_view stackText);
  void SetLimit(TLogLimitType aType, uint32_t aSize);
  void SetSavePath(const std::string& Value);
  void SetLogFileName(const std::string& Name);
  void Flush();
  // At a crash, from a signal handler: writes the lines held for the file
  // (buffered and handed over) with nothing but write(2), if the lock comes
  // free while wait lasts.
  void FlushAtCrash(TCrashWait& wait);
  // For tests of a crash while a line is being handed over: runs on the
  // caller's thread once it holds its place in a logger's ring of
  // handed-over lines, before its line is there. Process-wide; none by
  // default.
  static void SetHandOverHook(void (*hook)());

  int Id() const { return Fid; }
  std::string ErrorMsg();
  bool DeleteNoErrorFiles();
  void SetDeleteNoErrorFiles(bool Value);
  bool LogEnabled();
  std::string LogFileName();  // the name in use
  bool SaveEnabled();
  void SetSaveEnabled(bool Value);
  int SavedLimit() const { return FSavedLimit; }
  std::string SavePath();
  uint32_t LogSizeLimit();
  TLogLimitType LogLimitType();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct TLineRing;
  class Locked;

  // The lock and the ring of handed-over lines (see the top of this file).
  void Acquire();
  void Release();
  void HandOver(TLogLine& line);
  TLineRing* Ring();
  bool WriteHandedOver(bool waitForFilling);  // the lines handed over so far
  bool WriteHandedOver(TLineRing& ring, uint64_t upTo, bool waitForFilling);

  // Everything below runs with FLockObj held.
  void NoteWillWrite() {
    FWillWrite.store(FLogFile != nullptr || FSaveEnabled || FRotating, std::memory_order_relaxed);
  }
  void LogItLocked(std::string_view Text, bool urgent = false);
  void LogLineLocked(TLogLine& line, bool urgent);
  // timeRead: FNowMs is fresh (read once for a batch of handed-over lines).
  void LogLineLocked(std::string_view bytes, uint32_t threadId, SteadyTime steady, bool urgent, bool timeRead);
  void LogAppendLocked(TLogLine& line);
  void ReadClock();
  void FormatLine(TLogLine& line);
  void FormatColumns(char* columns, uint32_t threadId);
  void FormatThreadColumn(char* columns, uint32_t threadId);
  void WriteToFile(size_t before, std::chrono::steady_clock::time_point now, bool urgent);
  void FlushLocked();
  void CheckLogSize();
  uint64_t FilePosition() const;
  bool OpenLogFile(const std::string* exactName = nullptr);
  void CloseLogFile();
  void ReleaseFile();
  std::string MakeLogFileName(const std::string& name);
  std::string FreeNewFileName(const std::string& name, const std::string& avoid);
  std::string& SaveLine(std::string_view line);  // returns the kept copy
  void WriteExceptionDump();
  std::string DateTimeText();

  // Held for placing lines (copies into the buffer) and now and then a
  // write: a lock that spins before it sleeps keeps threads that log to one
  // logger off the futex.
  // Fields used by every line come first, so a line touches few cache lines.
  platform::FastMutex FLockObj;
  std::atomic<bool> FWillWrite{false};
  std::atomic<TLineRing*> FRing{nullptr};  // made when the lock is first found taken
  bool FClosed = false;
  std::unique_ptr<platform::LogFile> FLogFile;
  std::string FWriteBuf;    // lines not yet handed to the file
  SteadyTime FLastFlush{};  // when the buffer was last written out
  int64_t FLastTime = 0;    // wall-clock milliseconds of the previous line; 0 forces the column
  int64_t FNowMs = 0;       // the latest wall-clock reading, in milliseconds
  uint32_t FLastThreadId = 0;
  bool FNewLined = false;
  bool FCheckSize = false;
  bool FDontCheckSize = false;
  bool FRotating = false;  // closing one file to open the next
  bool FSaveEnabled = false;
  // The limits the open file was opened with: it keeps them (rotations
  // included) until the next SetLogFileName applies changed ones.
  TLogLimitType FFileLimitType = logUnlimited;
  uint32_t FFileSizeLimit = 0;
  // Local time of the last whole second seen, so most lines need no zone
  // conversion.
  int64_t FCachedSecond = -1;
  platform::CivilTime FCachedCivil;

  int Fid;
  std::string FLogFileName;
  std::string FInternLogFileName;
  std::string FErrorMsg;
  bool FErrorOccurred = false;
  bool FDeleteNoErrorFiles = false;
  uint32_t FLogSizeLimit = 0;
  TLogLimitType FLogLimitType = logUnlimited;
  bool FLogLimitsChanged = false;
  std::vector<std::string> FSavedArray;
  int FSaveIndex = 0;
  bool FSaveFull = false;
  static constexpr int FSavedLimit = 1000;  // the ring is never resized
  std::string FSavePath;
};

// Wakes the facility's background writer: a logger's buffer holds lines.
// False when there is none (shut down, or no thread could be started).
bool WakeLogFlusher();
