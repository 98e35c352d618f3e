// End to end with the simulated device in real time (about 5 s).
#include <gtest/gtest.h>

#include "core/library_version.h"
#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "tests/support/eventually.h"

namespace {

// Each test gets a fresh source built by the default factory, which ReadUntil and the test body
// share.
class SimulatorSource : public ::testing::Test {
 protected:
  // Reads lines until pred accepts one; false after the bound.
  template <class Pred>
  bool ReadUntil(Pred pred, std::vector<std::string>* seen = nullptr) {
    return testsupport::Eventually([&] {
      TGetReportItem item;
      source.GetReport(item);
      // A failed read is recorded but polling goes on, so every read, even an empty one, must
      // report no error.
      EXPECT_EQ(item.qxRes, QX_No_Err) << item.report;
      // An empty report means nothing was ready; it is neither recorded nor offered to pred.
      if (item.report.empty()) return false;
      if (seen) seen->push_back(item.report);
      return pred(item.report);
    }, 20000);
  }
  TSourceItem source{0, nullptr, true, DefaultSourceDeviceFactory()};
};

TEST_F(SimulatorSource, LinesOfTheSimulatedDevice) {
  ASSERT_EQ(source.OpenConnection(255, "DemoData", "", true, false), QX_No_Err);
  for (int k = 1; k <= 4; ++k) ASSERT_EQ(source.ConfigSimulatorChannel(k, 1e7, 0), QX_No_Err);
  std::string field = ";      10000000.00000000000";
  // Each of the four channels was set to 1e7, so the data line carries four such fields after the
  // 0900 code.
  const std::string data = "0900" + field + field + field + field;
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadUntil([&](const std::string& l) { return l == data; }, &seen));
  EXPECT_EQ(seen.front().rfind("7015;", 0), 0u) << seen.front();

  std::string cmd("\x23", 1);
  ASSERT_EQ(source.SendCommand(cmd), QX_No_Err);
  // Cleared so that only lines read after the command are checked for "7F22".
  seen.clear();
  ASSERT_TRUE(ReadUntil([&](const std::string& l) { return l == "7020; $0300"; }, &seen));
  for (const auto& l : seen) EXPECT_EQ(l.find("7F22"), std::string::npos) << l;

  cmd = std::string("\x01", 1);
  ASSERT_EQ(source.SendCommand(cmd), QX_No_Err);
  // seen is not cleared here, so its last entry is the 7001 line that ended the wait.
  ASSERT_TRUE(ReadUntil([&](const std::string& l) { return l.rfind("7001", 0) == 0; }, &seen));
  EXPECT_EQ(seen.back(), std::string("7001VERSION Simulator: 3.0 221214 / ") + kQXLibraryVersion);
  source.CloseConnection();
}

}  // namespace
