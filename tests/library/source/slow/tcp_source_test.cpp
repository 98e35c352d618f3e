// Sources fed over TCP on loopback, in real time: a data server fed by a
// simulated source and a "TCP:" source reading its lines; an "ARCHIVE:"
// source replaying an archive hour to its end while its consumer lags.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "tests/support/eventually.h"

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

}  // namespace
