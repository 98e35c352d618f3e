/*
 * Replays a recorded file through the base device's receive ring. The constructor opens the file
 * and numbers the instance; OpenPort fills the ring with ReadFileIntoBuffer. Binary files are then
 * read through the base class's DeviceRead and peek methods, with CheckDeviceClosed refilling the
 * ring or closing at the end. Text files are split into lines by ReadRawLine and TakeLine, which
 * move ring portions into FRawLine. At the end of the file, QX_Err_EndOfFile is recorded, or with
 * LoopForEver the file is rewound. PacingWait holds reads back until the wait set by SetWaitMs has
 * passed.
 */
#include "library/devices/replay/file_replay_device.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/log/log.h"
#include "core/number_text.h"
#include "core/wire_constants.h"
#include "platform/clock.h"

namespace {

// Shared by every instance and pre-incremented, so the first device gets kFileSerialNumberBase +
// 1.
std::atomic<uint32_t> FileSerialNumberCounter{kFileSerialNumberBase};

// Matches anywhere in the whole path, checking the text name first; any other name is replayed as
// QX_BinFile.
TQX_DeviceType FileTypeFromName(const std::string& name) {
  if (name.find("QX_ReportData.txt") != std::string::npos) return QX_TxtFile;
  if (name.find("QX_RawData.bin") != std::string::npos) return QX_RawFile;
  return QX_BinFile;
}

}  // namespace

TQX_FileDeviceItem::TQX_FileDeviceItem(int aLogId, int aMultiId, TQX_Event* aReceiveEvent, bool aDoResetEvent,
                                       const std::string& filename)
    : TQX_BaseDevice(aLogId, aMultiId, aReceiveEvent, aDoResetEvent), FFilename(filename) {
  Log(FLogId, "TQX_FileDeviceItem.Create filename=" + Latin1ToUtf8(filename));
  FHasCommandList = true;
  platform::IoError err;
  FDataStream = platform::ReadOnlyFile::open(filename, true, err);
  // The error is recorded and logged before the throw, but the object is never constructed, so the
  // caller sees only the exception.
  if (!FDataStream) {
    const std::string msg = "Cannot open file \"" + Latin1ToUtf8(filename) + "\": " + err.text;
    SetError(QX_DeviceNotFound, msg);
    LogError(FLogId, "FileDeviceItem: " + msg);
    throw EQX_Exception(msg);
  }
  FDevType = FileTypeFromName(filename);
  SetSerialNumberValue(++FileSerialNumberCounter);
  Log(FLogId, "TQX_FileDeviceItem.Create SerialNumberValue=" + IntToHex(GetSerialNumberValue(), 8));
}

TQX_FileDeviceItem::~TQX_FileDeviceItem() = default;

std::string TQX_FileDeviceItem::ToString() const { return "QX_File: Filename=" + FFilename; }

// ---- Port

bool TQX_FileDeviceItem::OpenPort(std::string& ErrorMsg) {
  // A partial line left from earlier is dropped on every call, even when the port is already open.
  FRawLine.clear();
  if (FPortIsOpened.load()) return true;
  if (ErrorCode() == QX_DeviceNotFound) return false;
  const std::string name = Latin1ToUtf8(FFilename);
  ForgetRepeat();
  Log(FLogId, "### Open FileDevice " + name + " ###");
  // A closed device has given up its file: say so rather than fail silently.
  const bool ok = FDataStream ? ReadFileIntoBuffer() : !SetEOF();
  FPortIsOpened = ok;
  if (ok) {
    QuitError();
    Log(FLogId, "### Opened FileDevice " + name + " ###");
    return true;
  }
  LogError(FLogId, "### Failed Open FileDevice " + name + " ###");
  ErrorMsg = ErrorMessage();
  // A failed open gives up the file for good: ResetDevice returns early without a stream, and
  // later opens take SetEOF's closed branch.
  FDataStream.reset();
  return false;
}

bool TQX_FileDeviceItem::ClosePort() {
  if (FPortIsOpened.load()) {
    Log(FLogId, "### Close FileDevice " + Latin1ToUtf8(FFilename) + " ###");
    FDataStream.reset();
    FPortIsOpened = false;
  } else {
    Log(FLogId, "FileDevice.ClosePort already closed");
  }
  return true;
}

void TQX_FileDeviceItem::ResetDevice() {
  if (!FDataStream) return;
  Log(FLogId, "TQX_FileDeviceItem.ResetDevice");
  // The replay starts over: what is left of the last fill must not come
  // before it. The cleared flag is taken here, as nothing was lost.
  ReceiveBuffer().Clear();
  // Rewinding and clearing FPortIsOpened keep OpenPort from returning early, so it refills the
  // ring from byte 0.
  ReceiveBufferCleared();
  FDataStream->seek(0);
  FPortIsOpened = false;
  std::string ignored;
  OpenPort(ignored);
}

// A consumer asks on every read, also long after the end: what a check says
// again unchanged is not written again. A binary file being read is not held
// back (each check fills the ring from it, which is news).
bool TQX_FileDeviceItem::CheckDeviceClosed() {
  if (DevType() != QX_TxtFile && FDataStream) return CheckFile();
  bool closed = true;
  QuietRepeat([&] { closed = CheckFile(); });
  return closed;
}

bool TQX_FileDeviceItem::CheckFile() {
  Log(FLogId, "FileDevice.CheckDeviceClosed");
  if (DevType() == QX_TxtFile) {
    // A text file counts as closed only once the end has been recorded, which ReadFileIntoBuffer
    // does when ReadRawLine finds nothing more.
    if (ErrorCode() != QX_Err_EndOfFile) return false;
    ClosePort();
    return true;
  }
  // A refill that succeeds, including one that finds the ring full and reads nothing, keeps the
  // device open. The end of the file, a read error or an overflow closes it. With LoopForEver only
  // an empty file ends, since the refill rewinds.
  if (ReadFileIntoBuffer()) return false;
  // What is left can never complete a report: dropped, so the device counts
  // as closed (PortIsOpened also counts waiting bytes).
  const uint32_t left = GetBufferAmount();
  if (left > 0) {
    LogError(FLogId, "FileDevice.CheckDeviceClosed: incomplete data at the end of the file dropped (" +
                         std::to_string(left) + " bytes)");
    ReceiveBuffer().Clear();
    ReceiveBufferCleared();
  }
  ClosePort();
  return true;
}

// ---- Filling the ring

bool TQX_FileDeviceItem::AtEndOfFile() const { return !FDataStream || FDataStream->position() >= FDataStream->size(); }

void TQX_FileDeviceItem::SetEOFReached() {
  const std::string msg = "File " + Latin1ToUtf8(FFilename) + " EOF reached";
  SetError(QX_Err_EndOfFile, msg);
  Log(FLogId, "FileDeviceItem.SetEOF " + msg + ", Bytes left=" + std::to_string(GetBufferAmount()));
}

// Returns true when the end is final. With LoopForEver it rewinds and reports the end only while
// the ring is empty.
bool TQX_FileDeviceItem::SetEOF() {
  if (!FDataStream) {
    const std::string msg = "File " + Latin1ToUtf8(FFilename) + " already closed";
    SetError(QX_Err_EndOfFile, msg);
    LogError(FLogId, "FileDeviceItem.SetEOF " + msg);
    return true;
  }
  if (LoopForEver) {
    FDataStream->seek(0);
    return GetBufferAmount() == 0;
  }
  SetEOFReached();
  return true;
}

// Returns true when bytes were added or the ring had no space, and false at the end, on a read
// error or on a ring overflow. For example, with 25000 bytes left and 30000 free, it reads 10240,
// 10240 and then 4520.
bool TQX_FileDeviceItem::ReadFileIntoBuffer() {
  if (!FDataStream) return false;
  auto remainingInFile = [&] {
    const uint64_t size = FDataStream->size(), pos = FDataStream->position();
    return size > pos ? size - pos : 0;
  };
  uint64_t remaining = remainingInFile();
  if (remaining == 0) {
    if (LoopForEver) {
      FDataStream->seek(0);
      remaining = remainingInFile();
    }
    if (remaining == 0) {
      // An empty file ends even with LoopForEver: rewinding it would find
      // nothing for ever.
      if (LoopForEver)
        SetEOFReached();
      else
        SetEOF();
      Log(FLogId, "FileDevice.ReadFileIntoBuffer: EOF");
      return false;
    }
  }
  // Clamping to the free space keeps each WriteAnsiString within the ring; the rest of the file
  // waits for the next refill.
  remaining = std::min<uint64_t>(remaining, ReceiveBuffer().AvailableSpace());
  Log(FLogId, "FileDevice.ReadFileIntoBuffer: " + std::to_string(remaining) + " Bytes aus Datei lesen");
  std::vector<char> piece(kFillPieceBytes);
  while (remaining > 0) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(remaining, kFillPieceBytes));
    platform::IoError err;
    const int64_t got = FDataStream->read(piece.data(), wanted, err);
    if (got < 0) {
      SetError(QX_System_Err, "FileDevice.ReadFileIntoBuffer.Read: " + err.text);
      LogError(FLogId, ErrorMessage());
      return false;
    }
    if (static_cast<size_t>(got) < wanted)
      LogError(FLogId,
               "FileDevice.ReadFileIntoBuffer.Read: soll=" + std::to_string(wanted) + ", ist=" + std::to_string(got));
    // The file shrank under us: what is there has been read.
    if (got == 0) break;
    const uint32_t n = static_cast<uint32_t>(got);
    if (!ReceiveBuffer().WriteAnsiString(std::string(piece.data(), n))) {
      const std::string msg = "FileDevice.ReadFileIntoBuffer.Write failed: anz=" + std::to_string(n) +
                              ", Available=" + std::to_string(ReceiveBuffer().AvailableSpace());
      SetError(QX_Err_ReceiveBufferOverflow, msg);
      LogError(FLogId, msg);
      return false;
    }
    remaining -= n;
  }
  return true;
}

// ---- Pacing

void TQX_FileDeviceItem::SetWaitMs(uint32_t ms) {
  FWaitMs = ms;
  FLastTick = GetTicks();
  Log(FLogId, "FileDevice.SetWaitMs " + std::to_string(ms) + ", LastTick=" + std::to_string(FLastTick));
}

bool TQX_FileDeviceItem::PacingWait(const char* operation) {
  // A wait of 0 means no pacing.
  if (FWaitMs == 0) return true;
  const uint32_t elapsed = TicksSince(FLastTick);
  // Once the wait has passed it is cleared, so later calls skip the clock. For example, after
  // SetWaitMs(500) and 200 ms, rest is 300: without BlockingIO the call returns false, with it the
  // thread sleeps 300 ms.
  if (elapsed >= FWaitMs) {
    FWaitMs = 0;
    return true;
  }
  const uint32_t rest = FWaitMs - elapsed;
  if (!BlockingIO()) {
    if (std::string(operation) == ".DeviceRead")
      Log(FLogId, "FileDevice.DeviceRead remaining wait [ms] " + std::to_string(rest));
    return false;
  }
  Log(FLogId, std::string("FileDevice") + operation + " BlockingIO wait [ms] " + std::to_string(rest));
  platform::clock().sleepMs(rest);
  FWaitMs = 0;
  return true;
}

// ---- Reading

std::string TQX_FileDeviceItem::DeviceRead(uint8_t len) {
  // Pacing holds back text lines as well as binary reads.
  if (!PacingWait(".DeviceRead")) return {};
  if (DevType() != QX_TxtFile) return TQX_BaseDevice::DeviceRead(len);
  std::string line;
  auto read = [&] {
    line = ReadRawLine();
    if (line.empty()) CheckDeviceClosed();
  };
  // After the end every read finds the end again: said once.
  if (FDataStream)
    read();
  else
    QuietRepeat(read);
  return line;
}

bool TQX_FileDeviceItem::TakeLine(std::string& line, bool more) {
  // For example, "ab\r\ncd" gives "ab" and leaves "cd". For "ab\r" with more set, it waits, so a
  // CR LF split across portions is not read as two line ends. Without more, a lone CR ends the
  // line.
  const size_t end = FRawLine.find_first_of("\r\n");
  if (end == std::string::npos) return false;
  size_t skip = 1;
  if (FRawLine[end] == '\r') {
    if (end + 1 < FRawLine.size()) {
      if (FRawLine[end + 1] == '\n') skip = 2;
    } else if (more) {
      return false;  // an LF may follow in the next portion
    }
  }
  line = FRawLine.substr(0, end);
  FRawLine.erase(0, end + skip);
  return true;
}

std::string TQX_FileDeviceItem::ReadRawLine() {
  std::string line;
  for (;;) {
    const size_t end = FRawLine.find_first_of("\r\n");
    // Without a terminator, the text is cut once kMaxLineBytes bytes are collected. With one, it
    // is cut only when the terminator lies beyond that size, so a line of exactly kMaxLineBytes is
    // taken whole.
    if (end == std::string::npos ? FRawLine.size() >= kMaxLineBytes : end > kMaxLineBytes) {
      LogError(FLogId, "FileDeviceItem.ReadRawLine line longer than " + std::to_string(kMaxLineBytes) + " bytes");
      line = FRawLine.substr(0, kMaxLineBytes);
      FRawLine.erase(0, kMaxLineBytes);
      return line;
    }
    // A trailing CR is held back only while the ring or the file can still supply an LF.
    if (TakeLine(line, GetBufferAmount() > 0 || !AtEndOfFile())) return line;
    if (GetBufferAmount() == 0) {
      // The file's last line, without an end: before any loop starts again.
      if (!FRawLine.empty() && AtEndOfFile()) {
        line.swap(FRawLine);
        return line;
      }
      LogError(FLogId, "FileDeviceItem.ReadRawLine GetBufferAmount=0");
      // When the refill fails, whatever FRawLine holds is returned, possibly empty. DeviceRead
      // then treats an empty line as a prompt to check for the end.
      if (!ReadFileIntoBuffer()) {
        LogError(FLogId, "FileDeviceItem.ReadRawLine failed: EOF");
        line.swap(FRawLine);
        return line;
      }
      if (GetBufferAmount() == 0) return line;  // nothing could be read now
      continue;
    }
    // Moves at most kLinePortionBytes bytes per pass, so a line is found without draining the
    // whole ring into FRawLine.
    FRawLine += ReceiveBuffer().ReadAnsiString(std::min(GetBufferAmount(), kLinePortionBytes));
  }
}

// ---- Peeks (binary and raw files read the ring through them)

bool TQX_FileDeviceItem::PeekChar(char& Zeichen) {
  // A closed file yields nothing, and PacingWait may hold the peek back or sleep.
  if (!FDataStream || !PacingWait(".PeekChar")) return false;
  return TQX_BaseDevice::PeekChar(Zeichen);
}

std::string TQX_FileDeviceItem::PeekData(uint32_t len) {
  if (!FDataStream || !PacingWait(".PeekData")) return {};
  return TQX_BaseDevice::PeekData(len);
}

// Confirming peeked bytes is not paced; only a closed file refuses it.
bool TQX_FileDeviceItem::ConfirmPeekedData(uint16_t len) {
  if (!FDataStream) return false;
  return TQX_BaseDevice::ConfirmPeekedData(len);
}

// Commands are discarded but reported as written.
bool TQX_FileDeviceItem::DeviceWrite(const std::string&) { return true; }
