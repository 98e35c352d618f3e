#include "core/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/test_files.h"

namespace {

class TextFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::UniqueTestDir("text_file_test");
  }
  void write(const std::string& name, const std::string& bytes) { testsupport::WriteFile(dir_ + name, bytes); }
  std::string read(const std::string& name) { return testsupport::ReadFile(dir_ + name); }
  std::string dir_;
};

}  // namespace

TEST(TextLines, SplitAtCrLfOrCrLf) {
  using L = std::vector<std::string>;
  const std::vector<std::pair<std::string, L>> table = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\n\rb", {"a", "", "b"}},  // LF CR is two breaks
  };
  for (const auto& [text, lines] : table) EXPECT_EQ(SplitTextLines(text), lines);
}

TEST_F(TextFile, ByteOrderMarksAreHonoured) {
  write("utf8.txt", "\xEF\xBB\xBF" "A=\xC3\xBC\r\nB=2\r\n");
  auto c = LoadTextFileLines(dir_ + "utf8.txt");
  EXPECT_TRUE(c.HadByteOrderMark);
  EXPECT_EQ(c.Lines, (std::vector<std::string>{"A=\xC3\xBC", "B=2"}));

  write("utf16le.txt", std::string("\xFF\xFE" "A\0=\0\xFC\0\r\0\n\0\x3D\xD8\x00\xDE", 16));
  c = LoadTextFileLines(dir_ + "utf16le.txt");
  EXPECT_TRUE(c.HadByteOrderMark);
  EXPECT_EQ(c.Lines, (std::vector<std::string>{"A=\xC3\xBC", "\xF0\x9F\x98\x80"}));

  // A UTF-8 mark before bytes that are not UTF-8: Latin-1, as without a mark.
  write("utf8bad.txt", "\xEF\xBB\xBF\xFF");
  c = LoadTextFileLines(dir_ + "utf8bad.txt");
  EXPECT_TRUE(c.HadByteOrderMark);
  EXPECT_EQ(c.Lines, (std::vector<std::string>{"\xC3\xBF"}));

  write("utf16be.txt", std::string("\xFE\xFF\0A\0=\0B", 8));
  EXPECT_EQ(LoadTextFileLines(dir_ + "utf16be.txt").Lines, (std::vector<std::string>{"A=B"}));
}

TEST_F(TextFile, EightBitFileWithoutMarkIsReadAsLatin1) {
  write("ansi.txt", "Name=M\xFCller\n");
  auto c = LoadTextFileLines(dir_ + "ansi.txt");
  EXPECT_FALSE(c.HadByteOrderMark);
  EXPECT_EQ(c.Lines, (std::vector<std::string>{"Name=M\xC3\xBCller"}));
}

TEST_F(TextFile, SaveWritesLfAndOptionalMarkAndReplacesTheFile) {
  SaveTextFileLines(dir_ + "out.txt", {"a=1", "", "b=2"});
  EXPECT_EQ(read("out.txt"), "a=1\n\nb=2\n");
  SaveTextFileLines(dir_ + "out.txt", {"c"}, true);
  EXPECT_EQ(read("out.txt"), "\xEF\xBB\xBF" "c\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "out.txt.new"));
}

TEST_F(TextFile, FailuresRaiseFileErrorNamingTheFile) {
  const std::string missing = dir_ + "no/such/folder/x.txt";
  try {
    SaveTextFileLines(missing, {"a"});
    FAIL() << "no error";
  } catch (const EFileError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_THROW(LoadTextFileLines(missing), EFileError);
  EXPECT_THROW(CreateEmptyFileIfMissing(missing), EFileError);
  EXPECT_THROW(LoadTextFileLines(dir_), EFileError);  // a folder is no file
  CreateEmptyFileIfMissing(dir_ + "empty.txt");
  EXPECT_TRUE(platform::FileExists(dir_ + "empty.txt"));
  EXPECT_TRUE(LoadTextFileLines(dir_ + "empty.txt").Lines.empty());
}

// A file is read whole whether its size is known in advance or not (the
// kernel's files report 0 bytes and still have text), and a CR LF stays one
// line end wherever it falls, also across the end of whatever block the
// reader reads at a time (an offset near a power of two).
TEST_F(TextFile, LargeFilesAndFilesOfUnknownSizeAreReadWhole) {
  for (int power = 12; power <= 19; ++power) {
    for (int shift = -1; shift <= 3; ++shift) {
      const std::string first(static_cast<size_t>((1 << power) + shift), 'x');
      write("large.txt", first + "\r\nnext\r\n");
      EXPECT_EQ(LoadTextFileLines(dir_ + "large.txt").Lines, (std::vector<std::string>{first, "next"}))
          << "CR at offset " << first.size();
    }
  }

  ASSERT_EQ(std::filesystem::file_size("/proc/self/status"), 0u);
  const auto status = LoadTextFileLines("/proc/self/status").Lines;
  ASSERT_GT(status.size(), 5u);
  EXPECT_EQ(status.front().rfind("Name:", 0), 0u) << status.front();
}
