/*
 * Manages the files of a measurement source in one output folder: the main, stream and stream
 * debug logs, the device's binary capture and the report data file. Each file name is built from
 * FOutputPath when that file is opened, so SetOutputPath should come first. Binary capture goes
 * through the device from OutputDevice and returns false while that is null. Report lines reach
 * disk through WriteReport only between StartSaveReportData and StopSaveReportData; the destructor
 * also calls StopSaveReportData.
 */
#include "library/decoding/source_output.h"

#include <exception>
#include <filesystem>

#include "core/archive_time.h"
#include "core/base_device.h"
#include "core/library_version.h"
#include "core/text_utils.h"
#include "platform/data_file.h"
#include "platform/paths.h"
#include "platform/system_error.h"

namespace {

// Column header written first into the stream log when the open device is a ColdFire peer;
// kESPStreamHeader does the same for ESP peers.
constexpr const char* kColdFireStreamHeader =
    "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";
constexpr const char* kESPStreamHeader = "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";

}  // namespace

// The stream and stream debug ids follow the main id (logId 10 gives 11 and 12); a negative logId
// gives -1 to both.
TSourceOutput::TSourceOutput(int logId, std::string dbgTag)
    : FLogId(logId),
      FLogIdStream(logId < 0 ? -1 : logId + 1),
      FLogIdStreamDbg(logId < 0 ? -1 : logId + 2),
      FDbgTag(std::move(dbgTag)),
      FOutputPath(platform::Paths::writableBase()) {}

TSourceOutput::~TSourceOutput() {
  // Exceptions are swallowed so that closing the report file cannot throw out of a destructor.
  try {
    StopSaveReportData();
  } catch (...) {
  }
}

std::string TSourceOutput::SafeFileNamePart(const std::string& DbgID) {
  std::string r = DbgID;
  for (char& c : r) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return r;
}

std::string TSourceOutput::SetOutputPath(std::string Path) {
  // Either separator ends the given text; the folder always ends in "/".
  while (!Path.empty() && (Path.back() == '/' || Path.back() == '\\')) Path.pop_back();
  Path += '/';
  // The folder is created first and then probed by writing to it; FOutputPath and the log save
  // path change only after both steps succeed.
  try {
    if (!platform::ForceDirectories(Path)) {
      int err = platform::LastErrorNumber();
      throw EQX_Exception(platform::SystemErrorText(err));
    }
    int err = 0;
    switch (platform::ProbeFolderWritable(Path, &err)) {
      case platform::FolderProbe::Ok:
        break;
      case platform::FolderProbe::CreateFailed:
        throw EQX_Exception(platform::SystemErrorText(err));
      // A probe file that was created but cannot be deleted is reported without an exception, and
      // the old folder stays in use.
      case platform::FolderProbe::DeleteFailed:
        LogError(FLogId, FDbgTag + ".SetOutputPath: path invalid " + Path);
        return "Invalid path: " + Path;
    }
    FOutputPath = Path;
    SetLogSavePath(FLogId, Path);
    return "";
  } catch (const std::exception& e) {
    LogException(FLogId, FDbgTag + ".SetOutputPath(" + Path + ") failed", e);
    return "Invalid path(" + Path + "): " + e.what();
  }
}

std::string TSourceOutput::SetDebugLog(bool DbgOn, const std::string& DbgID) {
  if (DbgOn) {
    // For example, DbgID "a/b" gives FOutputPath + "QX_DLL_LOG_a_b.txt".
    SetLogFileName(FLogId, FOutputPath + "QX_DLL_LOG_" + SafeFileNamePart(DbgID) + ".txt");
    Log(FLogId, FDbgTag + ".SetDebugLog QX-DLL Version: " + kQXLibraryVersion + ", ReportLog=" + BoolText(FReportLog) +
                    ", LowLevelLog=" + BoolText(FLowLevelLog));
  } else {
    SetLogFileName(FLogId, "");
  }
  return GetLogErrorMsg(FLogId);
}

std::string TSourceOutput::SetDebugLogStream(bool DbgOn, const std::string& DbgID) {
  std::string id = SafeFileNamePart(DbgID);
  if (DbgOn) {
    std::string version = FDbgTag + ".SetDebugLogStream QX-DLL Version: " + kQXLibraryVersion;
    SetLogFileName(FLogIdStream, FOutputPath + "QX_Stream_LOG_" + id + ".txt");
    Log(FLogIdStream, version);
    // With no device, or a peer type other than ESP or ColdFire, the stream log gets no column
    // header.
    if (TQX_BaseDevice* dev = OutputDevice()) {
      if (dev->PeerType() == ptESP) {
        Log(FLogIdStream, kESPStreamHeader);
      } else if (dev->PeerType() == ptColdfire) {
        Log(FLogIdStream, kColdFireStreamHeader);
      }
    }
    SetLogFileName(FLogIdStreamDbg, FOutputPath + "QX_StreamDbg_LOG_" + id + ".txt");
    Log(FLogIdStreamDbg, version);
  } else {
    SetLogFileName(FLogIdStream, "");
    SetLogFileName(FLogIdStreamDbg, "");
  }
  // Only the stream log's error text is returned, not that of the stream debug log.
  return GetLogErrorMsg(FLogIdStream);
}

std::string TSourceOutput::GetDebugFilename() const { return GetLogFileName(FLogId); }

void TSourceOutput::SetDebugLimit(TLogLimitType LogType, uint32_t aSize) { SetLogLimit(FLogId, LogType, aSize); }

bool TSourceOutput::StartSaveBinaryData(const std::string& DbgID) {
  TQX_BaseDevice* dev = OutputDevice();
  if (!dev) return false;
  return dev->StartSaveBinaryData(FOutputPath + DateTimeToArchiveStr(LocalNow()) + "_" + SafeFileNamePart(DbgID) +
                                  "_QX_BinaryData.bin");
}

bool TSourceOutput::StopSaveBinaryData() {
  TQX_BaseDevice* dev = OutputDevice();
  if (!dev) return false;
  return dev->StopSaveBinaryData();
}

void TSourceOutput::StartSaveReportData(const std::string& DbgID) {
  // The previous file is closed first, so a failed open leaves no report file open and WriteReport
  // writes nothing.
  FReportStream.reset();
  std::string name =
      FOutputPath + DateTimeToArchiveStr(LocalNow()) + "_" + SafeFileNamePart(DbgID) + "_QX_ReportData.txt";
  int err = 0;
  // Appending: a second start within the same second (or in the hour that
  // repeats when the clocks go back) keeps what the first one recorded.
  auto file = platform::AppendFile::open(name, &err);
  if (!file) throw EQX_Exception("Cannot open file \"" + name + "\": " + platform::SystemErrorText(err));
  // A non-empty file at open means an earlier start with the same stamp and DbgID already wrote to
  // it.
  bool appending = file->initialSize() > 0;
  FReportStream = std::move(file);
  FReportFileName = name;
  Log(FLogId, "SaveReportData to " + name + (appending ? " (appending)" : ""));
}

bool TSourceOutput::StopSaveReportData() {
  if (!FReportStream) return false;
  Log(FLogId, "StopSaveReportData");
  FReportStream.reset();
  return true;
}

void TSourceOutput::WriteReport(const std::string& report) {
  if (!FReportStream) return;
  std::string line = report;
  line += "\r\n";
  // A failed write is logged but not thrown; the file stays open and later lines are still
  // attempted.
  if (!FReportStream->write(line.data(), line.size())) {
    LogError(FLogId, FDbgTag + ".WriteReport: write to " + FReportFileName + " failed: " +
                         platform::SystemErrorText(platform::LastErrorNumber()));
  }
}
