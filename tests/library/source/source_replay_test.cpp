// End to end through real replay devices: connection string, file device,
// report reader, decoder, report line and report data file.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/frames/legacy_frame.h"
#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "platform/paths.h"
#include "tests/support/file_bytes.h"
#include "tests/support/frame_builders.h"

namespace fs = std::filesystem;

namespace {

// The real devices, but no enumeration of this computer's ports.
class ReplayFactory : public TSourceDeviceFactory {
 public:
  // Every name lookup fails, so only paths that the source itself opens as replay files can
  // succeed.
  std::shared_ptr<TQX_BaseDevice> FindDevice(const std::string& name, std::string& err) override {
    err = "Q+X Device " + name + " not found";
    return nullptr;
  }
};

class Replay : public ::testing::Test {
 protected:
  Replay() {
    static int serial = 0;
    // The process id and a static counter make the folder unique per process and per fixture, so
    // parallel runs and repeated tests never share files.
    dir = platform::Paths::writableBase() + "replay-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    fs::create_directories(dir);
  }
  ~Replay() override {
    // The source goes before the folder it reads from and writes to.
    source.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  void Write(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // any Open.
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  }
  // Splits the string into user, port and baud, then opens with them. The port part may keep a
  // suffix such as " WAIT_INTERVAL".
  TQX_Result Open(const std::string& connection) {
    uint8_t user;
    std::string port, baud;
    EXPECT_EQ(source->SplitConnectionString(connection, user, port, baud), QX_No_Err);
    return source->OpenConnection(user, port, baud, false, false);
  }
  // Every line up to the end of the file (or a limit).
  std::vector<std::string> Lines(TQX_Result* last = nullptr, std::string* lastText = nullptr) {
    std::vector<std::string> lines;
    // The 500-call limit ends the loop even if the end of file never comes. Empty reports, where
    // nothing was ready, are skipped.
    for (int i = 0; i < 500; ++i) {
      TGetReportItem item;
      source->GetReport(item);
      if (item.qxRes != QX_No_Err) {
        if (last) *last = item.qxRes;
        if (lastText) *lastText = item.report;
        break;
      }
      if (!item.report.empty()) lines.push_back(item.report);
    }
    return lines;
  }
  std::string dir;
  std::unique_ptr<TSourceItem> source = std::make_unique<TSourceItem>(0, nullptr, true, std::make_shared<ReplayFactory>());
};

TEST_F(Replay, TextFileWithRateMessages) {
  std::string text = "7015; 1\r\n";
  std::vector<std::string> expected = {"7015; 1"};
  const std::string data = "0600;             2.00000000000";
  // The third interval has 9 measurements and the fourth 11, so each gets a 7F22 line right after
  // the stamp that closes it.
  const int counts[] = {10, 10, 9, 11};
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < counts[s]; ++i) {
      text += data + "\r\n";
      expected.push_back(data);
    }
    const std::string stamp = "7015; " + std::to_string(s + 2);
    text += stamp + "\r\n";
    expected.push_back(stamp);
    if (s == 2) expected.push_back("7F22: Measurement missing: expected 10, found 9");
    if (s == 3) expected.push_back("7F22: Timestamp missing: expected 10, found 11");
  }
  Write("t_QX_ReportData.txt", text);
  ASSERT_EQ(Open(dir + "/t_QX_ReportData.txt"), QX_No_Err) << source->ErrorMessage();
  EXPECT_EQ(source->GetDevType(), QX_TxtFile);
  TQX_Result last = QX_No_Err;
  std::string lastText;
  EXPECT_EQ(Lines(&last, &lastText), expected);
  EXPECT_EQ(last, QX_Err_EndOfFile);
  EXPECT_EQ(lastText, "File " + dir + "/t_QX_ReportData.txt EOF reached");
  // After the end of file, a further call gives no error and an empty report.
  TGetReportItem item;
  source->GetReport(item);
  EXPECT_EQ(item.qxRes, QX_No_Err);
  EXPECT_EQ(item.report, "");
}

// Only a regular file (a link to one too) is taken for a replay file; a
// device node or a folder is not tried as one and stays an unknown device.
TEST_F(Replay, OnlyRegularFilesAreReplayed) {
  // The link points to a regular file and is accepted. /dev/null and the folder are refused, even
  // though the folder's name looks like a report file.
  Write("r_QX_ReportData.txt", "0600; 1\r\n");
  fs::create_symlink(dir + "/r_QX_ReportData.txt", dir + "/link_QX_ReportData.txt");
  fs::create_directories(dir + "/d_QX_ReportData.txt");
  const struct {
    std::string path;
    TQX_Result result;
  } rows[] = {
      {"/dev/null", QX_DeviceNotFound},
      {dir + "/d_QX_ReportData.txt", QX_DeviceNotFound},
      {dir + "/link_QX_ReportData.txt", QX_No_Err},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(Open(r.path), r.result);
    if (r.result == QX_No_Err) {
      EXPECT_EQ(source->GetDevType(), QX_TxtFile);
    } else {
      EXPECT_EQ(source->ErrorMessage(), "Q+X Device " + r.path + ": not found");
      EXPECT_EQ(source->Device(), nullptr);
    }
    source->CloseConnection();
  }
}

TEST_F(Replay, TextFileWaitsForTheInterval) {
  Write("w_QX_ReportData.txt", "0600; 1\r\n0600; 2\r\n");
  ASSERT_EQ(Open(dir + "/w_QX_ReportData.txt WAIT_INTERVAL"), QX_No_Err);
  TGetReportItem item;
  source->GetReport(item);
  EXPECT_EQ(item.report, "0600; 1");
  // 100 ms must pass before the next line.
  source->GetReport(item);
  EXPECT_EQ(item.report, "");
}

// A line whose code or time stamp does not convert is one format error that
// names the line; the replay goes on with the next line.
TEST_F(Replay, MalformedTextLinesAreFormatErrors) {
  // Each line fails to convert in its own way: a bad stamp, a missing one, trailing junk, a sign,
  // too many digits, a bad code, or no separator.
  const std::string bad[] = {"7015; x", "7015;", "7016; 1x", "7015; -1", "7015; 99999999999", "70G5; 1", "x"};
  int n = 0;
  for (const auto& line : bad) {
    SCOPED_TRACE(line);
    const std::string name = "m" + std::to_string(n++) + "_QX_ReportData.txt";
    Write(name, "7015; 1\r\n" + line + "\r\n0600; 5\r\n");
    ASSERT_EQ(Open(dir + "/" + name), QX_No_Err) << source->ErrorMessage();
    std::vector<std::pair<TQX_Result, std::string>> got;
    // Collects the first four non-empty items within at most ten calls.
    for (int i = 0; i < 10 && got.size() < 4; ++i) {
      TGetReportItem item;
      ASSERT_NO_THROW(source->GetReport(item));
      if (item.qxRes != QX_No_Err || !item.report.empty()) got.emplace_back(item.qxRes, item.report);
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::make_pair(QX_No_Err, std::string("7015; 1")));
    EXPECT_EQ(got[1].first, QX_Err_BadFormat);
    // rfind at position 0 checks that the text starts with the prefix.
    EXPECT_EQ(got[1].second.rfind("GetReport: Format error, ", 0), 0u) << got[1].second;
    EXPECT_TRUE(got[1].second.ends_with(" in line: " + line)) << got[1].second;
    EXPECT_EQ(got[2], std::make_pair(QX_No_Err, std::string("0600; 5")));
    EXPECT_EQ(got[3].first, QX_Err_EndOfFile);
    source->CloseConnection();
  }
}

TEST_F(Replay, BinaryFileRoundTripsThroughTheReportFile) {
  using testsupport::LegacyReport;
  const std::string value("\x10\x00\x08\x00\x00\x00\x00", 7);
  std::string bytes = BuildLegacyFrame(LegacyReport(0x7015, std::string("\0\0\0\x07", 4)));
  for (int i = 0; i < 10; ++i) bytes += BuildLegacyFrame(LegacyReport(0x0600, value));
  bytes += BuildLegacyFrame(LegacyReport(0x7015, std::string("\0\0\0\x08", 4)));
  bytes += BuildLegacyFrame(LegacyReport(0x7901, std::string("\0\0\x03\xE8\xFF\xFF\xFC\x18", 8)));
  // A packed block of two values, expected as two separate lines.
  bytes += BuildLegacyFrame(std::string("\xF1\x06\x00", 3) + value + value);
  bytes += BuildLegacyFrame(LegacyReport(0x7003, ""));
  Write("rec.bin", bytes);

  const std::string line = "0600;             2.00000000000";
  std::vector<std::string> expected = {"7015; 7"};
  for (int i = 0; i < 10; ++i) expected.push_back(line);
  expected.push_back("7015; 8");
  expected.push_back("7901;         1.000;        -1.000;");
  expected.push_back(line);
  expected.push_back(line);
  expected.push_back("7003; Block done");

  // An empty answer means the output path was accepted.
  ASSERT_EQ(source->SetOutputPath(dir + "/out"), "");
  // Saving is started before the open, so every replayed line is written.
  source->StartSaveReportData("bin");
  ASSERT_EQ(Open(dir + "/rec.bin"), QX_No_Err) << source->ErrorMessage();
  EXPECT_EQ(source->GetDevType(), QX_BinFile);
  TQX_Result last = QX_No_Err;
  EXPECT_EQ(Lines(&last), expected);
  EXPECT_EQ(last, QX_Err_EndOfFile);
  // The name is taken before saving stops.
  const std::string name = source->ReportFileName();
  source->StopSaveReportData();
  std::string file;
  // The report file holds exactly the lines the caller received, each ended by CRLF.
  for (const auto& l : expected) file += l + "\r\n";
  EXPECT_EQ(testsupport::ReadFileBytes(name), file);
}

}  // namespace
