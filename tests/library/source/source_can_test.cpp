// A CAN source end to end over the fake adapter library: connection string,
// CAN device on the shared channel, report reader and the caller's view of a
// bus that goes off.
#include <gtest/gtest.h>

#include <functional>

#include "core/wire_constants.h"
#include "library/source/source_device_factory.h"
#include "library/source/source_item.h"
#include "library/devices/can/can_channel.h"
#include "library/devices/can/pcan_basic.h"
#include "tests/library/source/fake_factory.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_pcan/fake_pcan.h"
#include "tests/support/frame_builders.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::Eventually;

class CanSource : public ::testing::Test {
 protected:
  void SetUp() override {
    fakepcan::Reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, log.id()));
  }
  void TearDown() override {
    source.reset();
    TCorvaItem::FreeShared();
    PCANBasicUnbind();
  }
  // One measurement from node 3, channel 1, in CAN frames of up to 8 bytes.
  static void Send() {
    fakepcan::PushStream(CanReceiveId(kCanDefaultType, 3, 1),
                         testsupport::LegacyFrames({testsupport::LegacyReport(0x0600, kValue)}));
  }
  // The shared channel's reader reads, or has ended (null-safe: a source
  // that closed its device may have freed the channel).
  static bool ChannelUp() {
    auto item = TCorvaItem::Current();
    return item && !item->ReaderDown();
  }
  static bool ChannelEnded() {
    auto item = TCorvaItem::Current();
    return !item || item->IsThreadTerminated();
  }
  // Waits until the reader has read every frame queued and found the
  // adapter's queue empty.
  static void Handled() {
    const uint64_t idle = fakepcan::IdleReads();
    ASSERT_TRUE(Eventually([&] { return fakepcan::PendingRx() == 0 && fakepcan::IdleReads() > idle; }));
  }
  // A row's end: nothing unexpected reached the caller, the source stayed
  // open; then it closes and the adapter starts afresh.
  void EndRow(const std::vector<std::string>& unexpected) {
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    ASSERT_NE(source->Device(), nullptr);
    EXPECT_TRUE(source->Device()->PortIsOpened());
    source->CloseConnection();
    TCorvaItem::FreeShared();
    fakepcan::Reset();
  }
  // The next report that is not empty, or the last empty one.
  TGetReportItem NextReport() {
    TGetReportItem item;
    Eventually([&] {
      source->GetReport(item);
      return item.qxRes != QX_No_Err || !item.report.empty();
    });
    return item;
  }

  static inline const std::string kValue{"\x10\x00\x08\x00\x00\x00\x00", 7};  // 2.0
  testsupport::LogCapture log;
  std::unique_ptr<TSourceItem> source = std::make_unique<TSourceItem>(0, nullptr, true, DefaultSourceDeviceFactory());
};

// A bus-off or a pulled adapter after data flowed: the caller hears why, a
// command meanwhile fails without ending the connection, and once the bus or
// the adapter is back the data come again with no call of the caller's but
// GetReport (the channel is tried once a second; the fake clock moves it).
TEST_F(CanSource, ABusOffOrAPulledAdapterReachesTheCallerAndTheDataComeBackByThemselves) {
  const struct {
    const char* name;
    std::function<void()> down, back;
    std::string text;
  } rows[] = {
      {"bus-off", [] { fakepcan::SetIdleStatus(kPcanErrBusOff); },
       [] { fakepcan::SetIdleStatus(kPcanErrQueueEmpty); },
       "ReadCANFrame: (16)=Bus error: the CAN controller is in bus-off state"},
      {"adapter pulled", [] { fakepcan::SetAdapterPresent(false); }, [] { fakepcan::SetAdapterPresent(true); },
       "ReadCANFrame: (5120)=Hardware handle is invalid"},
  };
  testsupport::ScopedFakeClock clk;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(source->OpenConnection(255, "CAN", "CORVA3 CHANNEL1", false, false), QX_No_Err)
        << source->ErrorMessage();
    Send();
    TGetReportItem item = NextReport();
    ASSERT_EQ(item.qxRes, QX_No_Err) << item.report;
    EXPECT_EQ(item.report, "0600;             2.00000000000");

    r.down();
    item = NextReport();
    EXPECT_EQ(item.qxRes, QX_System_Err);
    EXPECT_EQ(item.report, r.text);
    // The reader records the error before it ends: the command meanwhile is
    // the one sent once it has ended.
    ASSERT_TRUE(Eventually([] { return TCorvaItem::Current()->IsThreadTerminated(); }));
    std::string cmd("\x01", 1);
    EXPECT_EQ(source->SendCommand(cmd), QX_No_Err);
    item = NextReport();
    EXPECT_EQ(item.qxRes, QX_System_Err);
    EXPECT_EQ(item.report, "Thread terminated -> no connection");
    for (int second = 0; second < 3; ++second) {
      clk->advance(TCorvaItem::kRestartIntervalMs);
      for (int i = 0; i < 20; ++i) {
        source->GetReport(item);
        EXPECT_TRUE(item.report.empty() || item.report == r.text) << item.report;
      }
      // The try has met the outage again before the clock moves on (a try
      // still reading then would take the later time as its own).
      ASSERT_TRUE(Eventually([] { return TCorvaItem::Current()->IsThreadTerminated(); }));
    }
    ASSERT_NE(source->Device(), nullptr);
    EXPECT_TRUE(source->Device()->PortIsOpened());

    r.back();
    clk->advance(TCorvaItem::kRestartIntervalMs);
    // The device's next measurement: it reaches the caller once the channel
    // is set up again (setting it up empties the adapter's queues).
    ASSERT_TRUE(Eventually([&] {
      source->GetReport(item);
      return !TCorvaItem::Current()->IsThreadTerminated();
    }));
    Send();
    item = NextReport();
    EXPECT_EQ(item.qxRes, QX_No_Err) << item.report;
    EXPECT_EQ(item.report, "0600;             2.00000000000");
    source->CloseConnection();
    TCorvaItem::FreeShared();
    fakepcan::Reset();
  }
}

// The bus goes off with a report cut in the adapter's hands, comes back for a
// moment (the channel is tried again and the device's frames come) and goes
// off again before the caller's next read; three times over, then it stays.
// The caller hears of each outage and the source stays open; every report
// that was whole before an outage is delivered, and a report an outage cut
// costs only itself, with no format error (when the device sends its rest
// after all, it is whole and delivered).
TEST_F(CanSource, ABusThatGoesOffAgainBeforeTheNextReadCostsOnlyTheReportItCut) {
  const std::string wire = testsupport::LegacyFrames({testsupport::LegacyReport(0x0600, kValue)});
  const std::string line = "0600;             2.00000000000";
  const std::string offText = "ReadCANFrame: (16)=Bus error: the CAN controller is in bus-off state";
  const struct {
    const char* name;
    size_t cut;  // bytes of the cut report the adapter has; 0: none cut
    bool restAfter;
  } rows[] = {
      {"no report cut", 0, false},
      {"cut after its escape count", 1, false},
      {"cut inside its first CAN frame", 5, false},
      {"cut inside its second CAN frame", 9, false},
      {"cut before its end byte", wire.size() - 1, false},
      {"cut, its rest sent after the outage", 9, true},
  };
  const uint32_t rx = CanReceiveId(kCanDefaultType, 3, 1);
  auto up = ChannelUp;
  auto ended = ChannelEnded;
  auto handled = Handled;
  testsupport::ScopedFakeClock clk;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(source->OpenConnection(255, "CAN", "CORVA3 CHANNEL1", false, false), QX_No_Err)
        << source->ErrorMessage();
    int reports = 0, expected = 0;
    std::vector<std::string> unexpected;
    // Reads until the outage is reported (or something else goes wrong).
    auto readToOutage = [&] {
      TGetReportItem item;
      EXPECT_TRUE(Eventually([&] {
        source->GetReport(item);
        if (item.qxRes == QX_No_Err) {
          if (item.report == line)
            ++reports;
          else if (!item.report.empty())
            unexpected.push_back(item.report);
          return false;
        }
        if (item.qxRes != QX_System_Err || item.report != offText)
          unexpected.push_back(ResultToString(item.qxRes) + ": " + item.report);
        return true;
      }));
    };
    // The device's frames, from the rest of a report cut before.
    auto frames = [&](bool rest) {
      if (rest) {
        fakepcan::PushStream(rx, wire.substr(r.cut));
        ++expected;
      }
      fakepcan::PushStream(rx, wire);
      fakepcan::PushStream(rx, wire);
      expected += 2;
      if (r.cut) fakepcan::PushStream(rx, wire.substr(0, r.cut));
      // Without its end byte only, a report is whole.
      if (r.cut + 1 == wire.size()) ++expected;
      handled();
    };
    frames(false);
    fakepcan::SetIdleStatus(kPcanErrBusOff);
    ASSERT_TRUE(Eventually(ended));
    readToOutage();
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      fakepcan::SetIdleStatus(kPcanErrQueueEmpty);
      clk->advance(TCorvaItem::kRestartIntervalMs);
      TGetReportItem item;
      source->GetReport(item);  // the channel is tried again
      ASSERT_TRUE(Eventually(up));
      frames(r.restAfter);
      fakepcan::SetIdleStatus(kPcanErrBusOff);
      ASSERT_TRUE(Eventually(ended));
      readToOutage();
    }
    // The bus stays.
    fakepcan::SetIdleStatus(kPcanErrQueueEmpty);
    clk->advance(TCorvaItem::kRestartIntervalMs);
    TGetReportItem item;
    source->GetReport(item);
    ASSERT_TRUE(Eventually(up)) << testing::PrintToString(unexpected);
    frames(r.restAfter);
    EXPECT_TRUE(Eventually([&] {
      source->GetReport(item);
      if (item.qxRes == QX_No_Err && item.report == line) ++reports;
      else if (item.qxRes != QX_No_Err || !item.report.empty())
        unexpected.push_back(ResultToString(item.qxRes) + ": " + item.report);
      return reports >= expected;
    }));
    EXPECT_EQ(reports, expected);
    EndRow(unexpected);
  }
}

// A report cut by a bus-off whose pieces the adapter still holds when its
// read says bus-off (the reader looks at the adapter every 100 ms, so this
// is the usual case): the pieces come only after the restart, ahead of the
// device's later frames. Every whole report before and after the outage
// reaches the caller once and in order, the cut one is only lost, and no
// format error reaches the caller. The device's frames after the outage
// come after the reader met the bus-off or were queued with the cut pieces
// already; a short report after the cut is followed only by heartbeats; a
// second bus-off comes before the cut frame was settled; a cut frame joined
// with the next report's head passes the check sum.
TEST_F(CanSource, AReportCutWithItsPiecesStillQueuedCostsOnlyItself) {
  const uint32_t rx = CanReceiveId(kCanDefaultType, 3, 1), heart = CanHeartbeatId(kCanDefaultType, 3);
  const std::string offText = "ReadCANFrame: (16)=Bus error: the CAN controller is in bus-off state";
  // Report n carries the value n + t / 1024 (bytes 1-6: the value x 2^34).
  auto report = [](int n, uint8_t t = 0) {
    const std::string body{'\x10', '\0', static_cast<char>(n << 2), static_cast<char>(t), '\0', '\0', '\0'};
    return testsupport::LegacyFrames({testsupport::LegacyReport(0x0600, body)});
  };
  // A report after report 3 (value n + t / 1024) whose first 9 bytes and
  // the first 4 of report 3 sum to 0 as one frame of report 3's length (its
  // end byte due where the report has a value byte), with no escape among
  // them.
  const std::string joinedReport = [&] {
    const std::string r3 = report(3);
    for (int n = 4; n < 8; ++n)
      for (int t = 0; t < 256; ++t) {
        const std::string r = report(n, static_cast<uint8_t>(t));
        const std::string joined = r3.substr(0, 4) + r.substr(0, r3.size() - 4);
        uint8_t sum = 0;
        bool escaped = false;
        for (size_t i = 1; i + 1 < joined.size(); ++i) {
          const uint8_t b = static_cast<uint8_t>(joined[i]);
          sum = static_cast<uint8_t>(sum + b);
          escaped = escaped || (b >= 0xBC && b <= 0xBF);
        }
        if (sum == 0 && !escaped) return r;
      }
    ADD_FAILURE() << "no joined report";
    return std::string();
  }();
  const double joinedValue =
      static_cast<uint8_t>(joinedReport.at(6)) / 4 + static_cast<uint8_t>(joinedReport.at(7)) / 1024.0;
  auto up = ChannelUp;
  auto ended = ChannelEnded;
  auto handled = Handled;
  std::vector<double> values;
  std::vector<std::string> unexpected;
  // The caller reads once; what it gets is noted.
  auto take = [&](const TGetReportItem& item) {
    if (item.qxRes == QX_No_Err && item.report.rfind("0600;", 0) == 0)
      values.push_back(std::stod(item.report.substr(5)));
    else if (item.qxRes == QX_System_Err && item.report == offText)
      return true;
    else if (item.qxRes != QX_No_Err || !item.report.empty())
      unexpected.push_back(ResultToString(item.qxRes) + ": " + item.report);
    return false;
  };
  auto readOnce = [&] {
    TGetReportItem item;
    source->GetReport(item);
    return take(item);
  };
  testsupport::ScopedFakeClock clk;
  // What happens, in order: the device's bytes, a heartbeat, the bus going
  // off with the frames pushed still queued (off) or after the reader read
  // them all (offAfterRead), the bus back and the channel tried again.
  enum class Act { Heartbeat, Off, OffAfterRead, Back, Push };
  struct Step {
    Act act;
    std::string bytes;
  };
  const Step heartbeat{Act::Heartbeat, {}}, offAhead{Act::Off, {}}, offAfterRead{Act::OffAfterRead, {}},
      back{Act::Back, {}};
  auto push = [](const std::string& bytes) { return Step{Act::Push, bytes}; };
  auto play = [&](const Step& step) {
    switch (step.act) {
      case Act::Push:
        fakepcan::PushStream(rx, step.bytes);
        break;
      case Act::Heartbeat:
        fakepcan::PushRx(heart, kPcanMessageExtended, std::string("\x05", 1));
        break;
      case Act::Off:
        fakepcan::SetStatusAhead(kPcanErrBusOff);
        ASSERT_TRUE(Eventually(ended));
        ASSERT_TRUE(Eventually(readOnce));
        break;
      case Act::OffAfterRead:
        handled();
        fakepcan::SetIdleStatus(kPcanErrBusOff);
        ASSERT_TRUE(Eventually(ended));
        ASSERT_TRUE(Eventually(readOnce));
        break;
      case Act::Back:
        fakepcan::SetStatusAhead(0);
        fakepcan::SetIdleStatus(kPcanErrQueueEmpty);
        clk->advance(TCorvaItem::kRestartIntervalMs);
        ASSERT_TRUE(Eventually([&] {
          readOnce();
          return up();
        }));
        // The source tells the same error once until a read goes well: the
        // caller reads once with the channel up, as a caller that polls
        // does, so that a second outage is told again.
        readOnce();
        break;
    }
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<double> expected;
  } rows[] = {
      {"the device's frames come after the reader met the bus-off",
       {push(report(1) + report(2) + report(3).substr(0, 5)), offAhead, push(report(4) + report(5) + report(6)), back},
       {1, 2, 4, 5, 6}},
      {"cut inside its second CAN frame, heartbeats between",
       {heartbeat, push(report(1) + report(2)), push(report(3).substr(0, 10)), heartbeat, offAhead, heartbeat,
        push(report(4) + report(5) + report(6)), back},
       {1, 2, 4, 5, 6}},
      {"the frames after the outage queued with the cut pieces when the reader reads again",
       {offAhead, push(report(1) + report(2) + report(3).substr(0, 5)), push(report(4) + report(5) + report(6)), back},
       {1, 2, 4, 5, 6}},
      {"cut before its end byte",
       {push(report(1) + report(2) + report(3).substr(0, report(3).size() - 1)), offAhead, push(report(4) + report(5)),
        back},
       {1, 2, 3, 4, 5}},
      {"its rest sent after the outage",
       {push(report(1) + report(2) + report(3).substr(0, 5)), offAhead, push(report(3).substr(5) + report(4)), back},
       {1, 2, 3, 4}},
      // The cut frame's length is the next report's escape count: 256 and more.
      {"one report after a cut after the escape count, then only heartbeats",
       {push(report(1) + report(2) + report(3).substr(0, 1)), offAhead, push(report(4)), heartbeat, back, heartbeat,
        heartbeat},
       {1, 2, 4}},
      {"a second bus-off before the cut frame was settled",
       {push(report(1) + report(2) + report(3).substr(0, 5)), offAhead, push(report(4).substr(0, 3)), back, offAhead,
        push(report(5) + report(6)), back},
       {1, 2, 5, 6}},
      {"its rest partly sent, then a second bus-off",
       {push(report(1) + report(2) + report(3).substr(0, 5)), offAhead, push(report(3).substr(5, 3)), back, offAhead,
        push(report(4) + report(5)), back},
       {1, 2, 4, 5}},
      {"its rest partly sent, then a second bus-off, pieces read before",
       {push(report(1) + report(2) + report(3).substr(0, 5)), offAfterRead, push(report(3).substr(5, 3)), back,
        offAfterRead, push(report(4) + report(5)), back},
       {1, 2, 4, 5}},
      {"a second bus-off, nothing but a heartbeat between",
       {push(report(1) + report(2) + report(3).substr(0, 5)), offAhead, heartbeat, back, offAhead,
        push(report(4) + report(5)), back},
       {1, 2, 4, 5}},
      {"the cut frame and the next report's head pass the check sum, pieces queued",
       {push(report(1) + report(2) + report(3).substr(0, 4)), offAhead, push(joinedReport + report(8)), back},
       {1, 2, joinedValue, 8}},
      {"the cut frame and the next report's head pass the check sum, pieces read before",
       {push(report(1) + report(2) + report(3).substr(0, 4)), offAfterRead, push(joinedReport + report(8)), back},
       {1, 2, joinedValue, 8}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    values.clear();
    unexpected.clear();
    ASSERT_EQ(source->OpenConnection(255, "CAN", "CORVA3 CHANNEL1", false, false), QX_No_Err) << source->ErrorMessage();
    for (const Step& step : r.steps) play(step);
    EXPECT_TRUE(Eventually([&] {
      readOnce();
      return values.size() >= r.expected.size();
    }));
    // Nothing more comes.
    handled();
    for (int i = 0; i < 20; ++i) readOnce();
    EXPECT_EQ(values, r.expected);
    EndRow(unexpected);
  }
}

// The CAN address after "CAN:": "CORVA" (any case), the node as one hex
// digit, then optionally " CHANNEL" and one digit 0-3 and " TYPE=0x" and two
// hex digits ($20 or $21), keywords in exact case. Anything else is refused
// before a device is made: a user who types a two-digit node must not get
// another node.
TEST(CanConnectionStrings, OnlyWholeAddressesOpenADevice) {
  const struct {
    const char* baud;
    const char* call;  // the device asked for; nullptr: refused
  } rows[] = {
      {"CORVA1", "Can(1,0,32)"},
      {"corvaf", "Can(15,0,32)"},
      {"CoRvA0 CHANNEL3", "Can(0,3,32)"},
      {"CORVAA TYPE=0x21", "Can(10,0,33)"},
      {"CORVA1 CHANNEL2 TYPE=0x21", "Can(1,2,33)"},
      {"CORVA1 CHANNEL2 TYPE=0x20", "Can(1,2,32)"},
      {"CORVA1 TYPE=0x21 CHANNEL2", "Can(1,2,33)"},
      {"CORVA10", nullptr},
      {"CORVA1F", nullptr},
      {"CORVAG", nullptr},
      {"CORVA", nullptr},
      {"CORV1", nullptr},
      {"XCORVA1", nullptr},
      {"CORVA1  CHANNEL1", nullptr},
      {"CORVA1CHANNEL1", nullptr},
      {"CORVA1 CHANNEL", nullptr},
      {"CORVA1 CHANNEL12", nullptr},
      {"CORVA1 CHANNEL4", nullptr},
      {"CORVA1 channel2", nullptr},
      {"CORVA1 CHANNEL1 CHANNEL2", nullptr},
      {"CORVA1 TYPE=", nullptr},
      {"CORVA1 TYPE=0x", nullptr},
      {"CORVA1 TYPE=0x2", nullptr},
      {"CORVA1 TYPE=0x201", nullptr},
      {"CORVA1 TYPE=0x22", nullptr},
      {"CORVA1 type=0x20", nullptr},
      {"CORVA1 TYPE=20", nullptr},
      {"CORVA1 TYPE=0x20 TYPE=0x21", nullptr},
      {"CORVA1 x", nullptr},
  };
  auto factory = std::make_shared<sourcetest::FakeFactory>();
  TSourceItem source(0, nullptr, true, factory);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.baud);
    factory->calls.clear();
    const TQX_Result result = source.OpenConnection(255, "CAN", r.baud, false, false);
    if (r.call) {
      EXPECT_EQ(result, QX_No_Err);
      EXPECT_EQ(factory->calls, std::vector<std::string>{r.call});
    } else {
      EXPECT_EQ(result, QX_Err_BadFormat);
      EXPECT_EQ(source.ErrorMessage(), "Invalid CAN address: ");
      EXPECT_TRUE(factory->calls.empty());
    }
    source.CloseConnection();
  }
  // Through the whole connection string as a caller gives it.
  uint8_t user = 0;
  std::string port, baud;
  ASSERT_EQ(source.SplitConnectionString("CAN:CORVA10", user, port, baud), QX_No_Err);
  factory->calls.clear();
  EXPECT_EQ(source.OpenConnection(user, port, baud, false, false), QX_Err_BadFormat);
  EXPECT_TRUE(factory->calls.empty());
}

}  // namespace
