// The build-time layout check of the SYSTEMCODE file, run as the configure
// runs it (cmake -P), on the stand-in and on files that differ from its
// layout in one point each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/systemcode_standin.h"
#include "tests/support/temp_folder.h"

namespace {

using Lines = std::vector<std::string>;

// Splits on CR LF and drops the line ends. The split relies on the text ending with CR LF.
Lines standInLines() {
  const std::string text = testsupport::SystemCodeStandIn();
  Lines lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Puts eol after every line, the last one included, so an empty list gives an empty string.
std::string join(const Lines& lines, const std::string& eol = "\r\n") {
  std::string out;
  for (const auto& l : lines) out += l + eol;
  return out;
}

struct CheckRun {
  int status;
  std::string output;
};

CheckRun runCheck(const testsupport::TempFolder& dir, const std::string& content, bool allowStandIn) {
  const std::string file = dir.path() + "systemcode.s19";
  const std::string out = dir.path() + "check.txt";
  std::ofstream(file, std::ios::binary) << content;
  const std::string command = std::string("'") + TRELVOR_CMAKE_COMMAND + "' -DSYSTEMCODE_FILE='" + file +
                              "' -DALLOW_STANDIN=" + (allowStandIn ? "ON" : "OFF") + " -P '" +
                              TRELVOR_SYSTEMCODE_CHECK + "' > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  // CMake wraps its messages: one blank between words.
  std::string text;
  for (char c : testsupport::ReadFileBytes(out)) {
    const bool blank = c == ' ' || c == '\n';
    // Runs of spaces and newlines become one space, and leading blanks are dropped: "a\n  b" -> "a
    // b".
    if (!blank || (!text.empty() && text.back() != ' ')) text += blank ? ' ' : c;
  }
  return {status, text};
}

// Routine records are lines 29..93 (0-based: after S0 and 28 vector records).
constexpr size_t kFirstRoutineLine = 29;

struct LayoutCase {
  const char* name;
  std::function<std::string()> content;
  // Text the output must contain.
  const char* error;  // nullptr: accepted
};

const LayoutCase kCases[] = {
    {"StandIn", [] { return join(standInLines()); }, nullptr},
    {"LineFeedsOnly", [] { return join(standInLines(), "\n"); }, "every line must end with CR LF"},
    {"RoutineRecordMissing",
     [] {
       Lines l = standInLines();
       // Dropping one routine record removes 27 bytes (1772 - 1745).
       l.erase(l.begin() + kFirstRoutineLine + 10);
       return join(l);
     },
     "64 records with 1745 bytes over $2000F700-$2000FDEB, expected 65 with 1772"},
    {"VectorRecordMissing",
     [] {
       Lines l = standInLines();
       // Dropping one vector record removes 28 bytes (768 - 740).
       l.erase(l.begin() + 5);
       return join(l);
     },
     "27 records with 740 bytes over $20000000-$200002FF, expected 28 with 768"},
    {"RecordPastTheRoutine",
     [] {
       Lines l = standInLines();
       // Replaces the last routine record. 44 bytes from $2000FDC1 end at $2000FDEC, one past
       // $2000FDEB.
       l[kFirstRoutineLine + 64] = testsupport::SRecordLine(3, 0x2000FDC1, std::string(44, 'x'));
       return join(l);
     },
     "the record at 0x2000FDC1 lies outside"},
    {"RoutineRecordTooLongForOneCommand",
     [] {
       Lines l = standInLines();
       // 122 data bytes, one more than the check allows.
       l[kFirstRoutineLine + 60] = testsupport::SRecordLine(3, 0x2000F700, std::string(122, 'x'));
       return join(l);
     },
     "122 data bytes, at most 121"},
    {"WrongStartAddress",
     [] {
       Lines l = standInLines();
       // The last line is the S7 start record.
       l.back() = testsupport::SRecordLine(7, 0x2000F700, "");
       return join(l);
     },
     "the S7 record must start the routine at $2000FBF0"},
    {"NoHeader",
     [] {
       Lines l = standInLines();
       l.erase(l.begin());
       return join(l);
     },
     "line 1 must be the S0 header"},
    {"NotAnSRecord",
     [] {
       Lines l = standInLines();
       l[40] = "S3 not hex";
       return join(l);
     },
     "line 41 is not an S-record"},
    {"CountDoesNotMatch",
     [] {
       Lines l = standInLines();
       // Characters 2..3 are the count field.
       l[3].replace(2, 2, "FF");
       return join(l);
     },
     "line 4: its count 255 does not match its length"},
    {"S1BetweenTheRecords",
     [] {
       Lines l = standInLines();
       // The vector area may only hold S3 records.
       l[2] = testsupport::SRecordLine(1, 0x0100, "ab");
       return join(l);
     },
     "line 3: only S3 records"},
    {"Empty", [] { return std::string(); }, "the last line must end with CR LF"},
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SystemCodeLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SystemCodeLayout, Check) {
  testsupport::TempFolder dir;
  const CheckRun run = runCheck(dir, GetParam().content(), true);
  if (GetParam().error == nullptr) {
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("layout ok"), std::string::npos) << run.output;
  } else {
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(GetParam().error), std::string::npos) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SystemCodeLayout, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SystemCodeCheck, StandInNeverPassesForTheProgram) {
  testsupport::TempFolder dir;
  const CheckRun run = runCheck(dir, testsupport::SystemCodeStandIn(), false);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("this is the tests' stand-in, not the maker's device code"), std::string::npos)
      << run.output;
}

TEST(SystemCodeCheck, OtherDeviceCodeOfTheLayoutPasses) {
  // Same layout, other vector bytes: what the maker's file looks like.
  Lines l = standInLines();
  l[1] = testsupport::SRecordLine(3, 0x20000000, std::string(28, '\0'));
  testsupport::TempFolder dir;
  const CheckRun run = runCheck(dir, join(l), false);
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(SystemCodeCheck, ChecksumErrorOnlyWarns) {
  Lines l = standInLines();
  std::string& line = l[kFirstRoutineLine + 2];
  line.back() = line.back() == '0' ? '1' : '0';
  testsupport::TempFolder dir;
  const CheckRun run = runCheck(dir, join(l), true);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("line 32: checksum error"), std::string::npos) << run.output;
}

}  // namespace
