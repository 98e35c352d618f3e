// The file-replay device on real files below the test home: filling the
// ring, end of file and loops, pacing, text lines, refused paths, and the
// report readers on top of it.
#include "library/devices/replay/file_replay_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/frames/legacy_frame.h"
#include "core/readers/report_device.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_serial_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, a fake clock and a log capture. Files are written with write()
// and then replayed by make() or open().
class FileReplay : public ::testing::Test {
 protected:
  // A folder of this process's own: the same test run by another process
  // at the same time must not wipe or rewrite the file being replayed.
  void SetUp() override { dir = testsupport::UniqueTestDir("file_replay"); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir / name).string();
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    // Checked after close so that a short write fails the test here and not later as a wrong
    // replay.
    EXPECT_TRUE(out.good()) << "cannot write " << path;
    return path;
  }
  // The path is opened at construction, so refused paths throw from here.
  std::shared_ptr<TQX_FileDeviceItem> make(const std::string& path) {
    return std::make_shared<TQX_FileDeviceItem>(log.id(), 0, nullptr, true, path);
  }
  std::shared_ptr<TQX_FileDeviceItem> open(const std::string& path, bool loop = false) {
    auto d = make(path);
    d->LoopForEver = loop;
    std::string err;
    EXPECT_TRUE(d->OpenPort(err)) << err;
    return d;
  }
  // Everything the device hands out through DeviceRead, up to limit bytes
  // (a read takes all it asks for or nothing, so it asks for what is there).
  static std::string readAll(TQX_FileDeviceItem& d, size_t limit) {
    std::string out;
    int empty = 0;
    // Three empty reads in a row end the loop, so a device that stalls or has closed cannot keep
    // it running.
    while (out.size() < limit && empty < 3) {
      const uint32_t len =
          std::max<uint32_t>(1, std::min<uint32_t>({255, d.BufferAmount(), static_cast<uint32_t>(limit - out.size())}));
      const std::string s = d.DeviceRead(static_cast<uint8_t>(len));
      empty = s.empty() ? empty + 1 : 0;
      out += s;
    }
    return out;
  }

  testsupport::ScopedFakeClock clk;
  testsupport::LogCapture log;
  fs::path dir;
};

// Byte i is (i*7 + i/251) mod 256. For example i=1 gives 7 and i=251 gives 222. The i/251 term
// means a replay shifted by a multiple of 256 bytes still differs from the file.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

TEST_F(FileReplay, TypeComesFromTheNameAndSerialNumbersCountUp) {
  struct Case {
    std::string name;
    TQX_DeviceType type;
  };
  // Names containing QX_ReportData give a text file and names containing QX_RawData give a raw
  // file. Anything else is binary.
  const Case cases[] = {
      {"20240326_1_QX_ReportData.txt", QX_TxtFile},
      {"QX_RawData.bin", QX_RawFile},
      {"capture.bin", QX_BinFile},
      {"qx_reportdata.txt", QX_BinFile},  // the search is case-sensitive
  };
  uint32_t last = 0;
  for (const Case& c : cases) {
    auto d = make(write(c.name, "x"));
    EXPECT_EQ(d->DevType(), c.type) << c.name;
    EXPECT_EQ(d->ToString(), "QX_File: Filename=" + (dir / c.name).string());
    EXPECT_TRUE(d->HasCommandList());
    EXPECT_TRUE(d->DeviceWrite("\x23"));
    // Serial numbers start at 0x11000001 or above, and each new device gets one more than the
    // device made before it.
    EXPECT_GE(d->SerialNumberValue(), 0x11000001u);
    if (last) {
      EXPECT_EQ(d->SerialNumberValue(), last + 1);
    }
    last = d->SerialNumberValue();
  }
}

TEST_F(FileReplay, PathsThatCannotBeReplayedAreRefused) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::string missing = (dir / "missing.bin").string();
  const Case cases[] = {
      {missing, "No such file or directory"},
      {dir.string(), "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      make(c.path);
      ADD_FAILURE() << "opened";
    } catch (const EQX_Exception& e) {
      // The reason is the system's error text for a missing path, or the device's own text for
      // anything that is not a regular file.
      EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + c.path + "\": " + c.reason);
      EXPECT_TRUE(log.has("ERROR: FileDeviceItem: " + std::string(e.what())));
    }
  }
}

TEST_F(FileReplay, SecondReaderOfTheSameFileIsRefused) {
  const std::string path = write("a.bin", "abc");
  auto first = make(path);
  // The file stays held while the first device lives. Releasing the device frees the path for a
  // new reader.
  EXPECT_THROW(make(path), EQX_Exception);
  first.reset();
  EXPECT_NO_THROW(make(path));
}

TEST_F(FileReplay, LargeBinaryFileFillsTheRingAndComesThroughInOrder) {
  const std::string content = Pattern(3 * 1000 * 1000);
  auto d = open(write("big.bin", content));
  // The ring is filled to its 1048576-byte capacity at open, although the file has 3,000,000
  // bytes.
  EXPECT_EQ(d->BufferAmount(), 1048576u);
  // The limit is one byte above the file size, so any extra byte handed out would show.
  const std::string all = readAll(*d, content.size() + 1);
  ASSERT_EQ(all.size(), content.size());
  EXPECT_TRUE(all == content);
  // The end: the next empty read closes the device with its error.
  EXPECT_EQ(d->DeviceRead(1), "");
  EXPECT_EQ(d->ErrorCode(), QX_Err_EndOfFile);
  EXPECT_EQ(d->ErrorMessage(), "File " + (dir / "big.bin").string() + " EOF reached");
  EXPECT_FALSE(d->PortIsOpened());
}

TEST_F(FileReplay, LoopStartsAgainAtTheFirstByte) {
  auto d = open(write("loop.bin", "0123456789"), true);
  // 25 bytes are two and a half passes over the 10-byte file, with no gap at the wrap.
  EXPECT_EQ(readAll(*d, 25), "0123456789012345678901234");
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_TRUE(d->PortIsOpened());
}

// An empty file fails at open, before any read, whether or not the device loops.
TEST_F(FileReplay, EmptyFileFailsToOpenWithAndWithoutLoop) {
  const std::string path = write("empty.bin", "");
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "loop" : "no loop");
    auto d = make(path);
    d->LoopForEver = loop;
    std::string err;
    EXPECT_FALSE(d->OpenPort(err));
    EXPECT_EQ(err, "File " + path + " EOF reached");
    EXPECT_EQ(d->ErrorCode(), QX_Err_EndOfFile);
    EXPECT_FALSE(d->PortIsOpened());
  }
}

TEST_F(FileReplay, ClosedDeviceCannotOpenAgainAndSaysWhy) {
  auto d = open(write("c.bin", "abc"));
  EXPECT_TRUE(d->ClosePort());
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  // A device closed by ClosePort does not reopen. The peek calls return nothing after that.
  EXPECT_EQ(err, "File " + (dir / "c.bin").string() + " already closed");
  char c;
  EXPECT_FALSE(d->PeekChar(c));
  EXPECT_EQ(d->PeekData(1), "");
}

// Without blocking I/O the wait is measured against the clock. Reads and peeks return nothing up
// to 499 ms, the read at 500 ms delivers data, and the wait is cleared. Nothing sleeps.
TEST_F(FileReplay, WaitWithoutBlockingReturnsNothingUntilItHasPassed) {
  auto d = open(write("w.bin", "abcdef"));
  d->SetWaitMs(500);
  EXPECT_EQ(d->DeviceRead(1), "");
  char c;
  EXPECT_FALSE(d->PeekChar(c));
  clk->advance(499);
  EXPECT_EQ(d->PeekData(1), "");
  clk->advance(1);
  EXPECT_EQ(d->DeviceRead(1), "a");
  EXPECT_EQ(d->WaitMs(), 0u);
  EXPECT_EQ(clk->sleptMs(), 0u);
}

// With blocking I/O, 200 of the 500 ms have passed when the read comes, so the read sleeps the
// remaining 300 ms and logs it.
TEST_F(FileReplay, WaitWithBlockingSleepsTheRest) {
  auto d = make(write("wb.bin", "abcdef"));
  d->SetBlockingIO(true);
  std::string err;
  ASSERT_TRUE(d->OpenPort(err));
  d->SetWaitMs(500);
  clk->advance(200);
  EXPECT_EQ(d->DeviceRead(1), "a");
  EXPECT_EQ(clk->sleptMs(), 300u);
  EXPECT_TRUE(log.has("FileDevice.DeviceRead BlockingIO wait [ms] 300"));
}

TEST_F(FileReplay, ResetStartsTheReplayOverWithoutWhatWasLeft) {
  auto d = open(write("r.bin", "0123456789"));
  EXPECT_EQ(d->DeviceRead(3), "012");
  d->ResetDevice();
  EXPECT_TRUE(d->PortIsOpened());
  EXPECT_FALSE(d->ReceiveBufferCleared());
  // After "012" was read, 7 bytes were left. The reset refills the ring from the first byte, so
  // all 10 are there again.
  EXPECT_EQ(d->BufferAmount(), 10u);
  EXPECT_EQ(readAll(*d, 11), "0123456789");
}

// ---- Text files

std::vector<std::string> Lines(TQX_FileDeviceItem& d, size_t max) {
  std::vector<std::string> out;
  for (size_t i = 0; i < max; ++i) {
    const std::string line = d.DeviceRead(0);
    // An empty line counts as the end only together with the end-of-file error. Blank lines inside
    // the file are kept.
    if (line.empty() && d.ErrorCode() == QX_Err_EndOfFile) break;
    out.push_back(line);
  }
  return out;
}

TEST_F(FileReplay, TextLinesEndAtAnyLineBreakAndTheLastNeedsNone) {
  // The file uses CRLF, LF and a lone CR as line breaks, and the last line has no break at all.
  auto d = open(write("t_QX_ReportData.txt", "0900; 1\r\n0900; 2\n0900; 3\r0900; 4"));
  EXPECT_EQ(Lines(*d, 10), (std::vector<std::string>{"0900; 1", "0900; 2", "0900; 3", "0900; 4"}));
  EXPECT_EQ(d->ErrorCode(), QX_Err_EndOfFile);
  EXPECT_FALSE(d->PortIsOpened());
}

TEST_F(FileReplay, LoopingTextFileDoesNotGlueItsLastLineToItsFirst) {
  auto d = open(write("l_QX_ReportData.txt", "first\r\nlast"), true);
  // The unterminated "last" still comes out as a line of its own before the replay starts again at
  // "first".
  EXPECT_EQ(Lines(*d, 5), (std::vector<std::string>{"first", "last", "first", "last", "first"}));
}

TEST_F(FileReplay, OverlongLineComesInBoundedPieces) {
  const std::string longLine(TQX_FileDeviceItem::kMaxLineBytes + 10, 'x');
  auto d = open(write("o_QX_ReportData.txt", longLine + "\r\nnext\r\n"));
  // DeviceRead(0) returns at most kMaxLineBytes of a line. The remaining 10 bytes come as the next
  // piece.
  EXPECT_EQ(d->DeviceRead(0).size(), TQX_FileDeviceItem::kMaxLineBytes);
  EXPECT_EQ(d->DeviceRead(0), std::string(10, 'x'));
  EXPECT_EQ(d->DeviceRead(0), "next");
}

// ---- Readers on replay files

TEST_F(FileReplay, TextFileLargerThanTheRingComesBackLineForLine) {
  std::string content;
  std::vector<std::string> lines;
  // Lines get 0 to 36 spaces of padding and different numbers, so their lengths vary. Content
  // grows to more than twice the ring, so lines cross ring refills.
  for (int i = 0; content.size() < 2500000; ++i) {
    lines.push_back("0900;" + std::string(static_cast<size_t>(i % 37), ' ') + std::to_string(i) + "." +
                    std::to_string(i * 7919 % 100000));
    content += lines.back() + "\r\n";
  }
  auto d = open(write("big_QX_ReportData.txt", content));
  TQX_ReportDevice reader(d);
  std::vector<std::string> got;
  std::string data;
  TQX_Result r = QX_No_Err;
  // Until the reader reports the end; the bound only stops one that never does.
  for (size_t i = 0; r == QX_No_Err && i <= content.size(); ++i) {
    r = reader.DeviceGetReport(data);
    if (r == QX_No_Err && !data.empty()) got.push_back(data);
  }
  EXPECT_EQ(r, QX_Err_EndOfFile);
  // On the end, data carries the end-of-file message instead of a report.
  EXPECT_EQ(data, "File " + (dir / "big_QX_ReportData.txt").string() + " EOF reached");
  ASSERT_EQ(got.size(), lines.size());
  EXPECT_TRUE(got == lines);
}

TEST_F(FileReplay, TextReaderTakesVersionAndTimeStampLines) {
  auto d = open(write("v_QX_ReportData.txt", "7001VERSION ZEB: 45 CF 20230101\r\n7016; 50\r\n7016; x\r\n0900; 1\r\n"));
  TQX_ReportDevice reader(d);
  std::string data;
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "7001VERSION ZEB: 45 CF 20230101");
  EXPECT_EQ(d->FirmwareVersionNumber(), 45);
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  // The time-stamp line "7016; 50" sets the device time to 5000 ms.
  EXPECT_EQ(reader.DeviceMs(), 5000);
  // A time stamp that is no number is the one parse that raises; the
  // replay goes on with the next line.
  EXPECT_THROW(reader.DeviceGetReport(data), EConvertError);
  EXPECT_EQ(reader.DeviceGetReport(data), QX_No_Err);
  EXPECT_EQ(data, "0900; 1");
  std::string cmd("\x01", 1);
  // The command is accepted with no error, although nothing answers it.
  EXPECT_EQ(reader.SendCommand(cmd), QX_No_Err);  // written at once, and dropped
  EXPECT_EQ(reader.RxMode(), rxData);
}

TEST_F(FileReplay, SerialRecordingLargerThanTheRingGivesEveryFrameOnceInOrder) {
  std::string content;
  std::vector<std::string> payloads;
  for (int i = 0; content.size() < 1100000; ++i) {
    // Each payload has two fixed leading bytes, its index and 180 copies of one letter. That gives
    // payloads of different sizes and over 1.1 MB of frames, more than the ring holds.
    std::string p = std::string("\x10\x00", 2) + std::to_string(i) + std::string(180, static_cast<char>('a' + i % 26));
    payloads.push_back(p);
    content += testsupport::SerialFrame(p);
  }
  auto d = open(write("serial.bin", content));
  TQX_ReportDevice reader(d);
  std::vector<std::string> got;
  std::string data;
  TQX_Result r = QX_No_Err;
  // Four reads per payload leaves room for empty reads. The loop stops early at the first result
  // that is not QX_No_Err.
  for (size_t i = 0; i < 4 * payloads.size(); ++i) {
    r = reader.DeviceGetReport(data);
    if (r != QX_No_Err) break;
    if (!data.empty()) got.push_back(data);
  }
  EXPECT_EQ(r, QX_Err_EndOfFile);
  // The reader has settled on the serial frame reader for this file.
  EXPECT_TRUE(reader.CurrentGetReport() == &TQX_ReportDevice::SerialGetReport);
  ASSERT_EQ(got.size(), payloads.size());
  EXPECT_TRUE(got == payloads);
}

TEST_F(FileReplay, UsbRecordingEndsWithTheEndOfFileAndDropsACutLastFrame) {
  std::string content;
  for (int i = 0; i < 100; ++i) content += BuildLegacyFrame(std::string("\x10\x00", 2) + static_cast<char>(i));
  // Only the first 4 bytes of one more frame are added, so the file ends inside a frame.
  content += BuildLegacyFrame(std::string("\x10\x00\x77\x78\x79", 5)).substr(0, 4);
  auto d = open(write("usb.bin", content));
  TQX_ReportDevice reader(d);
  int reports = 0;
  std::string data;
  TQX_Result r = QX_No_Err;
  for (int i = 0; i < 300; ++i) {
    r = reader.DeviceGetReport(data);
    if (r != QX_No_Err) break;
    if (!data.empty()) ++reports;
  }
  EXPECT_EQ(reports, 100);
  EXPECT_EQ(r, QX_Err_EndOfFile);
  EXPECT_FALSE(d->PortIsOpened());  // the cut frame was dropped with the close
  // The partial frame is logged exactly once, with its size.
  EXPECT_EQ(log.count("incomplete data at the end of the file dropped (4 bytes)"), 1);
}

// A consumer that reads on after the end gets nothing more, and the log grows
// by what the first of those reads said, not by a line per read.
TEST_F(FileReplay, ReadingOnAfterTheEndGrowsTheLogOnce) {
  std::string frames;
  for (int i = 0; i < 10; ++i) frames += BuildLegacyFrame(std::string("\x10\x00", 2) + static_cast<char>(i));
  for (const std::string name : {"frames.bin", "lines_QX_ReportData.txt"}) {
    SCOPED_TRACE(name);
    // The same check runs on a binary frame file and on a text file.
    auto d = open(write(name, name == std::string("frames.bin") ? frames : "0900; 1\r\n0900; 2\r\n"));
    TQX_ReportDevice reader(d);
    std::string data;
    TQX_Result r = QX_No_Err;
    for (int i = 0; i < 30 && r == QX_No_Err; ++i) r = reader.DeviceGetReport(data);
    ASSERT_EQ(r, QX_Err_EndOfFile);
    log.mark();
    for (int i = 0; i < 1000; ++i) {
      reader.DeviceGetReport(data);
      EXPECT_TRUE(data.empty() || data.find("EOF") != std::string::npos) << data;
    }
    EXPECT_FALSE(d->PortIsOpened());
    // 1000 reads after the end add at most 4 log lines, not one line per read.
    EXPECT_LE(log.texts().size(), 4u) << ::testing::PrintToString(log.texts());
  }
}

TEST_F(FileReplay, BinaryFileTooShortForAFrameEndsWithItsEndOfFile) {
  auto d = open(write("short.bin", "abc"));
  TQX_ReportDevice reader(d);
  std::string data;
  // Three bytes are too few for any frame, so the first report read already ends with the file.
  EXPECT_EQ(reader.DeviceGetReport(data), QX_Err_EndOfFile);
  EXPECT_EQ(data, "File " + (dir / "short.bin").string() + " EOF reached");
  EXPECT_FALSE(d->PortIsOpened());
}

}  // namespace
