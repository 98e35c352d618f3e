#pragma once
// What the tests of sources on emulated devices share: sources with the real
// device factory, opening by connection string, reading the next line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "tests/support/eventually.h"

namespace sourcetest {

inline const std::string kValue("\x10\x00\x08\x00\x00\x00\x00", 7);  // 2.0
inline const std::string kLine = "0600;             2.00000000000";

inline std::unique_ptr<TSourceItem> NewSource(int multiId) {
  return std::make_unique<TSourceItem>(multiId, nullptr, true, DefaultSourceDeviceFactory());
}

inline TQX_Result Open(TSourceItem& s, const std::string& connection) {
  uint8_t user;
  std::string port, baud;
  EXPECT_EQ(s.SplitConnectionString(connection, user, port, baud), QX_No_Err);
  return s.OpenConnection(user, port, baud, false, false);
}

// The first non-empty line within the bound ('' when none came).
inline std::string NextLine(TSourceItem& s) {
  std::string line;
  testsupport::Eventually([&] {
    TGetReportItem item;
    s.GetReport(item);
    EXPECT_EQ(item.qxRes, QX_No_Err) << item.report;
    line = item.report;
    return !line.empty();
  });
  return line;
}

}  // namespace sourcetest
