#pragma once
// The log facility: numbered loggers that any thread may write to at any time.
//
// A component takes log ids when it is built (a device or source takes three
// consecutive ones with CreateLoggers(3): n main log, n + 1 raw data, n + 2
// debug reports) and passes its id to every call. Unknown ids, calls before a
// file is set and calls after LogShutdown() are ignored; nothing here throws.
//
// Line layout (every line of every log file and exception dump):
//   columns  1-12  local time "hh:nn:ss.zzz", only when it changed since the
//                  logger's previous line;
//   columns 14-21  thread id as 8 upper-case hex digits, only when the
//                  writing thread changed;
//   column  23 on  the text; lines end with CR LF.
// Levels are text prefixes ("ERROR: ", "WARN:  ", "EXCEP: ", "STACK: ").
// Files are UTF-8: texts are UTF-8, and any byte of a text that is not part
// of valid UTF-8 is taken as Latin-1. Device bytes should go through
// Latin1ToUtf8 before they are put into a text.
//
// Lines are written through a small per-logger buffer: a line after a quiet
// spell, every error line and every opening, closing or limit line reach the
// file at once; during a burst lines are gathered for at most a few
// milliseconds (and written within ~10 ms after the burst ends).
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

enum TLogLimitType : uint8_t {
  logUnlimited = 0,  // the file grows without limit
  logOverwrite = 1,  // at the limit the file is rewritten from its start
  logCreateNew = 2,  // at the limit a new file with a new time stamp is begun
};

// The limit used when logOverwrite or logCreateNew is set with size 0.
inline constexpr uint32_t kDefaultLogSizeLimit = 20971520;

// Written to id + 1, as an error line, by a reader or port thread that ends.
inline constexpr const char* kLogTerminatedText =
    "############################## TERMINATED ##############################";
// Separator line in logs (50 "*"; engine messages use their own, longer one).
inline constexpr const char* kLogSeparator = "**************************************************";

// "logUnlimited", "logOverwrite", "logCreateNew"; another value its number.
std::string LogLimitTypeToString(TLogLimitType t);

// Maps bytes taken as Latin-1 (device texts) to UTF-8 for log texts.
std::string Latin1ToUtf8(std::string_view bytes);

// A new logger; returns its id (-1 after LogShutdown).
int CreateLogger();
// count consecutive new loggers (taken atomically); returns the first id, or
// -1 when count < 1 or after LogShutdown.
int CreateLoggers(int count);

void Log(int LogId, std::string_view Text);
void LogWarning(int LogId, std::string_view Text);  // "WARN:  " + Text
void LogError(int LogId, std::string_view Text);    // "ERROR: " + Text
// Logs Text as an error, then "EXCEP: " + class name + " " + message and
// "STACK: " (no stack text on this platform). A logger without an open file
// but with saving enabled also writes its saved lines to an exception dump
// "<SavePath>ExceptionLog_<id>_<YYYYMMDD_hhnnss.zzz>.txt".
void LogException(int LogId, std::string_view Text, const std::exception& E);
// Continues the current line (or begins one with time and thread columns).
void LogAppend(int LogId, std::string_view Text);
// Ends a line begun with LogAppend.
void LogNewLine(int LogId);

bool IsLogEnabled(int LogId);           // a file is open
// The logger writes or keeps lines (a file is open, or saving is enabled);
// lock-free. Callers build a costly text (hex dumps) only when it holds: a
// call to a logger without file and saving does nothing with its text.
bool LogWillWrite(int LogId);
std::string GetLogFileName(int LogId);  // the name in use (with time stamp for logCreateNew)
// Opens the log file (an empty name closes it). Nothing happens when the name
// is the current one and the limits did not change; otherwise the file is
// closed and opened again. A failure leaves the logger without file and the
// reason in GetLogErrorMsg ("Logfile not created: " + name); a file another
// writer holds counts as a failure.
void SetLogFileName(int LogId, const std::string& Name);
std::string GetLogErrorMsg(int LogId);
// Size 0 means kDefaultLogSizeLimit for logOverwrite and logCreateNew; the
// limit of logUnlimited is 0. Takes effect at the next SetLogFileName.
void SetLogLimit(int LogId, TLogLimitType aType, uint32_t aSize);
// logCreateNew: delete a finished file that holds no error line.
void SetLogDeleteNoErrorFiles(int LogId, bool Value);
// Keep the last 1000 lines in memory while no file is open (for dumps).
void SetLogSaveEnabled(int LogId, bool Value);
// Folder for exception dumps; created when missing.
void SetLogSavePath(int LogId, const std::string& Path);

// Writes the logger's buffered lines to its file now.
void LogFlush(int LogId);

// A log text built on first use and then kept: a hot path names it once
// and pays for it only when a line that is written needs it.
class LazyText {
 public:
  explicit LazyText(std::function<std::string()> make) : FMake(std::move(make)) {}
  const std::string& operator()() {
    if (!FMade) {
      FText = FMake();
      FMade = true;
    }
    return FText;
  }

 private:
  std::function<std::string()> FMake;
  std::string FText;
  bool FMade = false;
};

// Holds back the lines the constructing thread logs, to any logger, until
// Release() writes them in their order or Drop() discards them (the
// destructor releases what is still held). A caller that repeats an attempt
// without bound keeps the log to one copy of what each attempt says: it
// compares Text() with what the previous attempt said and drops the repeat.
// Lines of other threads are not held. A hold made while another is active
// on the thread holds nothing of its own (the outer one has the lines); past
// kLimit lines a hold writes what it has and lets the rest through.
class TLogHold {
 public:
  static constexpr size_t kLimit = 10000;
  TLogHold();
  ~TLogHold();
  TLogHold(const TLogHold&) = delete;
  TLogHold& operator=(const TLogHold&) = delete;
  // What was held, one line per entry with its logger id ("" when nothing
  // or when this hold is not the active one).
  std::string Text() const;
  bool Holding() const { return FLines != nullptr; }  // this hold is the active one
  void Release();
  void Drop();

  struct Lines;

 private:
  Lines* FLines = nullptr;  // null when this hold is not the active one
};

// Ends the facility: logs "LogUnit.finalization" to id 0, closes every file
// and every logger (their memory is kept until the process ends). Every later call is ignored. Call it at the end of
// main, after the threads that log have been joined (threads that still log
// are ignored, not harmed).
void LogShutdown();
