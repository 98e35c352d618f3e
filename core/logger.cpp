#include "core/logger.h"

#include <cstring>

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

TLogger::TLogger(int id) : Fid(id), FSavedArray(static_cast<size_t>(FSavedLimit)) {}

TLogger::~TLogger() { Close(); }

void TLogger::Close() {
  std::lock_guard<LoggerLock> lock(FLockObj);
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

void TLogger::LogIt(TLogLine& line) {
  std::lock_guard<LoggerLock> lock(FLockObj);
  LogLineLocked(line, false);
}

void TLogger::LogError(TLogLine& line) {
  std::lock_guard<LoggerLock> lock(FLockObj);
  // Marked before the write: should this very line start a new file, the
  // file that holds it must not count as free of errors.
  if (FLogFile) FErrorOccurred = true;
  LogLineLocked(line, true);
}

void TLogger::LogAppend(TLogLine& line) {
  std::lock_guard<LoggerLock> lock(FLockObj);
  LogAppendLocked(line);
}

void TLogger::LogNewLine() {
  std::lock_guard<LoggerLock> lock(FLockObj);
  if (!FLogFile || FNewLined) return;
  const size_t before = FWriteBuf.size();
  FWriteBuf += kLineBreak;
  FNewLined = true;
  WriteToFile(before, platform::clock().steadyNow(), false);
}

void TLogger::LogException(std::string_view Text, const std::string& className, std::string_view message,
                           std::string_view stackText) {
  std::lock_guard<LoggerLock> lock(FLockObj);
  if (FLogFile) FErrorOccurred = true;
  LogItLocked("ERROR: " + std::string(Text));
  LogItLocked("EXCEP: " + className + " " + std::string(message));
  LogItLocked("STACK: " + std::string(stackText), true);
  if (!FLogFile && FSaveEnabled) WriteExceptionDump();
}

void TLogger::SetLimit(TLogLimitType aType, uint32_t aSize) {
  if (aType != logUnlimited && aType != logOverwrite && aType != logCreateNew) return;
  std::lock_guard<LoggerLock> lock(FLockObj);
  uint32_t size = aType == logUnlimited ? 0 : (aSize == 0 ? kDefaultLogSizeLimit : aSize);
  if (aType != FLogLimitType || size != FLogSizeLimit) FLogLimitsChanged = true;
  FLogLimitType = aType;
  FLogSizeLimit = size;
}

void TLogger::SetSavePath(const std::string& Value) {
  std::lock_guard<LoggerLock> lock(FLockObj);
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
  std::lock_guard<LoggerLock> lock(FLockObj);
  if (FClosed || (Name == FLogFileName && !FLogLimitsChanged)) return;
  CloseLogFile();
  FLogFileName = Name;
  FFileLimitType = FLogLimitType;
  FFileSizeLimit = FLogSizeLimit;
  if (OpenLogFile()) FLogLimitsChanged = false;
}

void TLogger::Flush() {
  std::lock_guard<LoggerLock> lock(FLockObj);
  FlushLocked();
}

std::string TLogger::ErrorMsg() {
  std::lock_guard<LoggerLock> lock(FLockObj);
  return FErrorMsg;
}

bool TLogger::DeleteNoErrorFiles() {
  std::lock_guard<LoggerLock> lock(FLockObj);
  return FDeleteNoErrorFiles;
}

void TLogger::SetDeleteNoErrorFiles(bool Value) {
  std::lock_guard<LoggerLock> lock(FLockObj);
  FDeleteNoErrorFiles = Value;
}

bool TLogger::LogEnabled() {
  std::lock_guard<LoggerLock> lock(FLockObj);
  return FLogFile != nullptr;
}

std::string TLogger::LogFileName() {
  std::lock_guard<LoggerLock> lock(FLockObj);
  return FInternLogFileName;
}

bool TLogger::SaveEnabled() {
  std::lock_guard<LoggerLock> lock(FLockObj);
  return FSaveEnabled;
}

void TLogger::SetSaveEnabled(bool Value) {
  std::lock_guard<LoggerLock> lock(FLockObj);
  if (FClosed) return;
  FSaveEnabled = Value;
  NoteWillWrite();
}

std::string TLogger::SavePath() {
  std::lock_guard<LoggerLock> lock(FLockObj);
  return FSavePath;
}

uint32_t TLogger::LogSizeLimit() {
  std::lock_guard<LoggerLock> lock(FLockObj);
  return FLogSizeLimit;
}

TLogLimitType TLogger::LogLimitType() {
  std::lock_guard<LoggerLock> lock(FLockObj);
  return FLogLimitType;
}

// ---- lines --------------------------------------------------------------------

void TLogger::LogItLocked(std::string_view Text, bool urgent) {
  TLogLine line;
  line.Prepare({}, Text);
  LogLineLocked(line, urgent);
}

void TLogger::LogLineLocked(TLogLine& line, bool urgent) {
  if (FLogFile) {
    const size_t before = FWriteBuf.size();
    if (!FNewLined) FWriteBuf += kLineBreak;
    FormatLine(line);
    FWriteBuf += line.Bytes;
    FNewLined = true;
    FCheckSize = true;
    WriteToFile(before, line.Steady, urgent);
  } else if (FSaveEnabled) {
    FormatLine(line);
    SaveLine(std::string_view(line.Bytes).substr(0, line.Bytes.size() - 2));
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

// Fills the time column when the time differs from the previous line's, the
// thread column when the thread does.
void TLogger::FormatLine(TLogLine& line) {
  platform::Clock& clk = platform::clock();
  const int64_t ms = duration_cast<milliseconds>(clk.now().time_since_epoch()).count();
  char* columns = line.Bytes.data();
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
  if (line.ThreadId != FLastThreadId) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) columns[13 + i] = kHex[(line.ThreadId >> (28 - 4 * i)) & 0xF];
    FLastThreadId = line.ThreadId;
  }
}

void TLogger::SaveLine(std::string_view line) {
  FSavedArray[static_cast<size_t>(FSaveIndex)].assign(line);
  if (++FSaveIndex >= FSavedLimit) {
    FSaveIndex = 0;
    FSaveFull = true;
  }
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
