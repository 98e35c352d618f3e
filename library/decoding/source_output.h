#pragma once
// TSourceOutput: the files of a measurement source in its output folder (its
// main, stream and stream debug logs, the binary capture and the report data
// file). The measurement source derives from it.
//
// A DbgID becomes part of file names: '/', '\' and NUL in it become '_', so
// a name never leaves the output folder; every other character stays.
#include <cstdint>
#include <memory>
#include <string>

#include "core/log/log.h"
#include "core/qx_types.h"

namespace platform {
class AppendFile;
}
class TQX_BaseDevice;

class TSourceOutput {
 public:
  // logId: the first of the source's three consecutive log ids (main,
  // stream, stream debug); dbgTag starts every log text.
  TSourceOutput(int logId, std::string dbgTag);
  virtual ~TSourceOutput();
  TSourceOutput(const TSourceOutput&) = delete;
  TSourceOutput& operator=(const TSourceOutput&) = delete;

  // Folder for the files, ending in "/".
  std::string GetOutputPath() const { return FOutputPath; }
  // Empty on success, else "Invalid path: " + path or "Invalid path(" + path
  // + "): " + reason; the previous folder then stays in use.
  std::string SetOutputPath(std::string Path);

  // Switch the main log (or the stream and stream debug logs) on or off;
  // the log facility's error text, empty when none.
  std::string SetDebugLog(bool DbgOn, const std::string& DbgID);
  std::string SetDebugLogStream(bool DbgOn, const std::string& DbgID);
  std::string GetDebugFilename() const;
  void SetDebugLimit(TLogLimitType LogType, uint32_t aSize);

  bool StartSaveBinaryData(const std::string& DbgID);
  bool StopSaveBinaryData();

  // Appends to stamp + "_" + DbgID + "_QX_ReportData.txt" (a second start
  // within one second continues the same file). Raises EQX_Exception when
  // the file cannot be opened.
  void StartSaveReportData(const std::string& DbgID);
  bool StopSaveReportData();
  // Line + CR LF into an open report data file; nothing without one.
  void WriteReport(const std::string& report);
  bool ReportFileOpen() const { return FReportStream != nullptr; }
  std::string ReportFileName() const { return FReportFileName; }

  int LogId() const { return FLogId; }
  const std::string& DbgTag() const { return FDbgTag; }
  bool ReportLog() const { return FReportLog; }
  void SetReportLog(bool v) { FReportLog = v; }
  bool LowLevelLog() const { return FLowLevelLog; }

  // DbgID as it goes into a file name.
  static std::string SafeFileNamePart(const std::string& DbgID);

 protected:
  // The open device (null while none) for the binary capture and the stream
  // log's column header.
  virtual TQX_BaseDevice* OutputDevice() const { return nullptr; }

  const int FLogId;
  const int FLogIdStream;
  const int FLogIdStreamDbg;
  const std::string FDbgTag;
  std::string FOutputPath;
  bool FReportLog = false;
  bool FLowLevelLog = false;

 private:
  std::unique_ptr<platform::AppendFile> FReportStream;
  std::string FReportFileName;
};
