// The source's output folder, log files and report data file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>

#include <gtest/gtest.h>

#include "core/library_version.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "tests/library/decoding/decoder_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"
#include "tests/support/file_bytes.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFileBytes;

// Lets a test hand the output a device through the OutputDevice override; it returns null when no
// device is set.
class OutputWithDevice : public TSourceOutput {
 public:
  using TSourceOutput::TSourceOutput;
  std::shared_ptr<TQX_BaseDevice> device;

 protected:
  TQX_BaseDevice* OutputDevice() const override { return device.get(); }
};

class SourceOutput : public ::testing::Test {
 protected:
  // Each fixture gets its own folder under the writable base, named by process id and a static
  // serial, so tests and parallel processes never share files.
  SourceOutput() {
    static int serial = 0;
    dir = platform::Paths::writableBase() + "source-output-" + std::to_string(::getpid()) + "-" +
          std::to_string(serial++);
    fs::create_directories(dir);
  }
  // Logs are switched off first so their files close; owner rights are then restored so remove_all
  // can delete a folder a test made read-only. The error_code overloads keep cleanup from
  // throwing.
  ~SourceOutput() override {
    out.SetDebugLog(false, "");
    out.SetDebugLogStream(false, "");
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  std::string dir;
  // Three logger ids from ids on: the stream test reads the stream log at ids + 1 and the stream
  // debug log at ids + 2. It is declared before out, which is built from it.
  int ids = CreateLoggers(3);
  OutputWithDevice out{ids, "TSourceItem[0]"};
};

TEST_F(SourceOutput, OutputPathTakesOneTrailingSeparator) {
  // A trailing slash, none, a backslash or a doubled slash all end as one "/"; an empty return
  // means success.
  for (const std::string& given : {dir + "/data/", dir + "/data", dir + "/data\\", dir + "/data//"}) {
    EXPECT_EQ(out.SetOutputPath(given), "") << given;
    EXPECT_EQ(out.GetOutputPath(), dir + "/data/") << given;
  }
  EXPECT_TRUE(fs::is_directory(dir + "/data"));
  // Missing parent folders are created too.
  EXPECT_EQ(out.SetOutputPath(dir + "/new/deep"), "");
  EXPECT_TRUE(fs::is_directory(dir + "/new/deep"));
}

// Accepting the folder leaves the user's file unchanged and adds no other file.
TEST_F(SourceOutput, ProbeLeavesTheUsersFilesAlone) {
  std::ofstream(dir + "/test.txt") << "mine";
  EXPECT_EQ(out.SetOutputPath(dir), "");
  EXPECT_EQ(ReadFileBytes(dir + "/test.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(SourceOutput, ReadOnlyFolderIsRefused) {
  // Folder permissions do not stop root, so the refusal cannot be seen then.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  // A valid path is set first so the refusal can be shown to keep it.
  ASSERT_EQ(out.SetOutputPath(dir + "/ok"), "");
  fs::create_directories(dir + "/ro");
  fs::permissions(dir + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(out.SetOutputPath(dir + "/ro"), "Invalid path(" + dir + "/ro/): " + platform::SystemErrorText(EACCES));
  EXPECT_EQ(out.GetOutputPath(), dir + "/ok/");
}

TEST_F(SourceOutput, ReportDataFile) {
  ASSERT_EQ(out.SetOutputPath(dir), "");
  // Stop reports false when no file is open, and a report written then is dropped, as the file
  // contents show.
  EXPECT_FALSE(out.StopSaveReportData());
  out.WriteReport("nothing open");
  out.StartSaveReportData("A");
  out.WriteReport("0900;x");
  out.WriteReport("");
  out.WriteReport(std::string("7001\xE9", 5));  // bytes as they are
  const std::string name = out.ReportFileName();
  EXPECT_TRUE(out.StopSaveReportData());
  // Each report ends with CR LF, an empty report gives a bare CR LF, and the byte $E9 is written
  // as it is.
  EXPECT_EQ(ReadFileBytes(name), std::string("0900;x\r\n\r\n7001\xE9\r\n"));
  // stamp "YYYYMMDD_hhnnss" + "_A_QX_ReportData.txt"
  const std::string file = fs::path(name).filename().string();
  ASSERT_EQ(file.size(), 15u + std::string("_A_QX_ReportData.txt").size());
  EXPECT_EQ(file.substr(15), "_A_QX_ReportData.txt");
  // The stamp has digits except an underscore at position 8, between date and time.
  for (size_t i = 0; i < 15; ++i) EXPECT_TRUE(i == 8 ? file[i] == '_' : std::isdigit(static_cast<unsigned char>(file[i]))) << file;
  EXPECT_EQ(fs::path(name).parent_path().string() + "/", dir + "/");
}

TEST_F(SourceOutput, SecondStartWithinTheSameSecondAppends) {
  // The fake clock puts both starts in the same second, so both outputs build the same file name.
  testsupport::ScopedFakeClock clk;  // both starts in one second (the name has seconds)
  ASSERT_EQ(out.SetOutputPath(dir), "");
  testsupport::LogCapture log;
  // A second output with its own logger, so its log can be checked for the appending message.
  OutputWithDevice second{log.id(), "TSourceItem[1]"};
  ASSERT_EQ(second.SetOutputPath(dir), "");
  out.StartSaveReportData("B");
  out.WriteReport("first");
  second.StartSaveReportData("B");
  second.WriteReport("second");
  const std::string a = out.ReportFileName();
  EXPECT_EQ(second.ReportFileName(), a);
  out.StopSaveReportData();
  second.StopSaveReportData();
  EXPECT_EQ(ReadFileBytes(a), "first\r\nsecond\r\n");
  EXPECT_TRUE(log.has("SaveReportData to " + a + " (appending)"));
}

TEST_F(SourceOutput, DbgIdNeverLeavesTheFolder) {
  ASSERT_EQ(out.SetOutputPath(dir + "/out"), "");
  // Slashes, backslashes and NUL become underscores while dots and blanks stay, so "../x" names a
  // file inside the output folder.
  EXPECT_EQ(TSourceOutput::SafeFileNamePart("../x"), ".._x");
  EXPECT_EQ(TSourceOutput::SafeFileNamePart("Dev 1"), "Dev 1");
  EXPECT_EQ(TSourceOutput::SafeFileNamePart(std::string("a\\b\0c", 5)), "a_b_c");
  EXPECT_EQ(out.SetDebugLog(true, "../x"), "");
  EXPECT_TRUE(fs::exists(dir + "/out/QX_DLL_LOG_.._x.txt"));
  // The test folder still holds only the "out" folder, so nothing was written beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(SourceOutput, DebugLogHeader) {
  ASSERT_EQ(out.SetOutputPath(dir), "");
  EXPECT_EQ(out.SetDebugLog(true, "A"), "");
  EXPECT_EQ(out.GetDebugFilename(), dir + "/QX_DLL_LOG_A.txt");
  // The log is flushed first so the header line is in the file when it is read.
  LogFlush(ids);
  auto lines = testsupport::ReadLogLines(dir + "/QX_DLL_LOG_A.txt");
  bool found = false;
  for (const auto& l : lines) {
    found = found || testsupport::LogLineText(l) ==
                         std::string("TSourceItem[0].SetDebugLog QX-DLL Version: ") + kQXLibraryVersion +
                             ", ReportLog=False, LowLevelLog=False";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(out.SetDebugLog(false, "A"), "");
  // Switching the log off clears the file name.
  EXPECT_EQ(out.GetDebugFilename(), "");
}

TEST_F(SourceOutput, StreamLogsCarryTheColumnHeaderOfTheOpenPeer) {
  ASSERT_EQ(out.SetOutputPath(dir), "");
  struct Row {
    TQX_PeerType peer;
    std::string header;
  };
  const Row rows[] = {
      {ptColdfire, "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved"},
      {ptESP, "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values"},
  };
  for (const auto& r : rows) {
    // A fake open device of each peer type decides the column header written at the top of the
    // stream log.
    out.device = testsupport::MakeFakeDevice({.peerType = r.peer, .open = true});
    std::string id = r.peer == ptESP ? "E" : "C";
    EXPECT_EQ(out.SetDebugLogStream(true, id), "");
    // The stream log uses logger ids + 1 and the stream debug log ids + 2.
    const std::string stream = GetLogFileName(ids + 1);
    const std::string debug = GetLogFileName(ids + 2);
    EXPECT_NE(stream.find("QX_Stream_LOG_" + id), std::string::npos);
    EXPECT_NE(debug.find("QX_StreamDbg_LOG_" + id), std::string::npos);
    out.SetDebugLogStream(false, id);
    const std::string text = ReadFileBytes(stream);
    EXPECT_NE(text.find(r.header), std::string::npos);
    EXPECT_NE(text.find(std::string(".SetDebugLogStream QX-DLL Version: ") + kQXLibraryVersion), std::string::npos);
    EXPECT_NE(ReadFileBytes(debug).find(".SetDebugLogStream QX-DLL Version: "), std::string::npos);
  }
}

TEST_F(SourceOutput, BinaryCaptureNeedsAnOpenDevice) {
  ASSERT_EQ(out.SetOutputPath(dir), "");
  // With no device set, starting and stopping a binary capture both return false.
  EXPECT_FALSE(out.StartSaveBinaryData("A"));
  EXPECT_FALSE(out.StopSaveBinaryData());
}

}  // namespace
