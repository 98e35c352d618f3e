// The archive against other processes of the same program: a live store
// keeps its folder, the lock of a killed one is taken over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library/archive/store_data.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

// The program the store runs in, as its processes name themselves.
const std::string kProgram = std::filesystem::canonical(STORE_PROCESS_PATH).string();

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One store process (see store_process.cpp). ask() sends a command and
// gives its answer; the log lines before it are kept.
class StoreProcess {
 public:
  StoreProcess() : child_({STORE_PROCESS_PATH}) {}
  std::string ask(const std::string& command) {
    if (!child_.writeLine(command)) return "(not running)";
    std::string line;
    while (child_.readLine(line, 60000)) {
      if (line.rfind("log ", 0) != 0) return line;
      logs_.push_back(line.substr(4));
    }
    return "(no answer)";
  }
  // It has logged a line containing part.
  bool logged(const std::string& part) {
    ask("log");
    for (const auto& l : logs_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void kill() { child_.kill(); }

 private:
  testsupport::ChildProcess child_;
  std::vector<std::string> logs_;
};

TEST(StoreProcesses, ALiveHolderKeepsTheFolderAndADeadOnesLockIsTakenOver) {
  testsupport::TempFolder dir;
  const std::string lock = dir.path() + kStoreLockFileName;
  StoreProcess first;
  ASSERT_EQ(first.ask("at 20240326_123400"), "ok");
  ASSERT_EQ(first.ask("open " + dir.path()), "ok");
  ASSERT_EQ(first.ask("feed A 3"), "ok");

  StoreProcess second;
  EXPECT_EQ(second.ask("open " + dir.path()),
            "refused Storage Root Directory " + dir.path() + " is already used by " + kProgram);
  EXPECT_FALSE(second.logged("Delete own old exclusive file"));
  EXPECT_EQ(readFile(lock), kProgram);

  first.kill();
  StoreProcess third;
  ASSERT_EQ(third.ask("open " + dir.path()), "ok");
  EXPECT_TRUE(third.logged(".CheckExclusive: Delete own old exclusive file " + kProgram));
  EXPECT_EQ(readFile(lock), kProgram);
  ASSERT_EQ(third.ask("close"), "ok");
  EXPECT_FALSE(std::filesystem::exists(lock));
}

}  // namespace
