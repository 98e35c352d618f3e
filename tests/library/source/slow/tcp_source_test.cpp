// Sources fed over TCP on loopback, in real time: a data server fed by a
// simulated source and a "TCP:" source reading its lines; an "ARCHIVE:"
// source replaying a whole archive hour while its consumer lags.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "library/archive/store_data_record.h"
#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "tests/library/source/archive_server.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace {

using testsupport::Eventually;

// One GetReport; the line, or '' when none was ready.
std::string ReadOne(TSourceItem& s) {
  TGetReportItem item;
  s.GetReport(item);
  EXPECT_EQ(item.qxRes, QX_No_Err) << item.report;
  return item.report;
}

TEST(TcpSources, ATcpSourceReadsTheLinesOfADataServerFedByASimulatedSource) {
  TSourceItem server{0, nullptr, true, DefaultSourceDeviceFactory()};
  ASSERT_EQ(server.OpenConnection(255, "DemoData", "", true, false), QX_No_Err);
  for (int k = 1; k <= 4; ++k) ASSERT_EQ(server.ConfigSimulatorChannel(k, 1e7, 0), QX_No_Err);
  uint16_t port = 0;
  ASSERT_TRUE(server.StartTcpServer(port)) << server.GetTcpServerError();
  ASSERT_NE(port, 0);

  TSourceItem client{1, nullptr, true, DefaultSourceDeviceFactory()};
  ASSERT_EQ(client.OpenConnection(255, "TCP:127.0.0.1", std::to_string(port), true, false), QX_No_Err)
      << client.ErrorMessage();
  EXPECT_EQ(client.GetDevType(), QX_TCP_Device);
  ASSERT_TRUE(Eventually([&] { return server.GetTcpServerClientCount() == 1; }));

  auto isData = [](const std::string& l) { return l.rfind("0900;", 0) == 0; };
  std::vector<std::string> served, received;
  ASSERT_TRUE(Eventually([&] {
    // The server source passes each line it reads on to its receivers.
    for (std::string l = ReadOne(server); !l.empty(); l = ReadOne(server)) served.push_back(l);
    for (std::string l = ReadOne(client); !l.empty(); l = ReadOne(client)) received.push_back(l);
    return std::count_if(received.begin(), received.end(), isData) >= 3;
  }, 20000)) << "served " << served.size() << ": " << (served.empty() ? "" : served.back()) << "\nreceived "
             << received.size() << ": " << (received.empty() ? "" : received.back());
  // The TCP source gives the lines the server source read, in their order.
  auto at = served.begin();
  for (const auto& l : received) {
    at = std::find(at, served.end(), l);
    ASSERT_NE(at, served.end()) << "not served in this order: " << l;
    ++at;
  }

  // Application data goes back to the serving source.
  std::string app = "note";
  EXPECT_EQ(client.TcpAppData(app), QX_No_Err) << app;
  ASSERT_TRUE(Eventually([&] {
    for (std::string l = ReadOne(server); !l.empty(); l = ReadOne(server))
      if (l == "7F40; note") return true;
    return false;
  }, 20000));

  client.CloseConnection();
  ASSERT_TRUE(Eventually([&] { return server.GetTcpServerClientCount() == 0; }));
  server.StopTcpServer();
  server.CloseConnection();
}

TEST(TcpSources, AnArchiveSourceReplaysAnHourWithoutLossWhileItsConsumerLags) {
  sourcetest::ArchiveServer archive;
  const uint16_t port = archive.port;

  // Well over one receive ring of device messages, spread over the hour.
  auto t = sourcetest::ArchiveServer::At;
  std::vector<std::string> texts;
  std::string file;
  for (int m = 0; m < 20; ++m) {
    std::string data;
    for (int i = 0; i < 1000; ++i) {
      const std::string text = "archived message " + std::to_string(m) + "/" + std::to_string(i) + std::string(60, '.');
      texts.push_back(text);
      const std::string report = std::string("\x7F\x51", 2) + text;
      data += static_cast<char>(report.size()) + report;
    }
    file += StoreDataRecordToBytes({t(m), t(m + 1), data});
  }
  archive.WriteHour(file);

  TSourceItem client{1, nullptr, true, DefaultSourceDeviceFactory()};
  ASSERT_EQ(client.OpenConnection(255, "ARCHIVE:127.0.0.1", std::to_string(port) + " 20240326_120000", true, false),
            QX_No_Err)
      << client.ErrorMessage();
  EXPECT_EQ(client.GetDevType(), QX_TCP_Archive);
  std::vector<std::string> lines;
  // The consumer takes one report per poll (its reads also ask for the
  // archive data) until the device's ring is nearly full.
  ASSERT_TRUE(Eventually([&] {
    TGetReportItem item;
    client.GetReport(item);
    EXPECT_EQ(item.qxRes, QX_No_Err) << item.report;
    if (!item.report.empty()) lines.push_back(item.report);
    return client.GetBufferAmount() > 900 * 1024;
  }, 20000)) << client.GetBufferAmount();
  ASSERT_TRUE(Eventually([&] {
    for (;;) {
      TGetReportItem item;
      client.GetReport(item);
      EXPECT_EQ(item.qxRes, QX_No_Err) << item.report;
      if (item.report.empty()) return lines.size() >= texts.size();
      lines.push_back(item.report);
    }
  }, 60000)) << lines.size();
  // Not a report lost, none doubled, in the archive's order.
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_NE(lines[i].find(texts[i]), std::string::npos) << i << ": " << lines[i];
  client.CloseConnection();
}

}  // namespace
