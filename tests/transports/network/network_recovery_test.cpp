// Recovery of a silent network device, with the process clock driven by the
// test: the silence watch, the background TRY and its outcomes, the reopen
// with the same user slot, a TRY answered after a reopen, the daily reopen.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/readers/report_device.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"
#include "tests/transports/network/net_device_fixture.h"

namespace {

using testsupport::Eventually;
using nettest::FakeNetDevice;
using nettest::RequestLog;
using Strings = std::vector<std::string>;
using Kind = FakeNetDevice::RequestKind;

constexpr uint32_t kWatch = 10000;

class NetworkRecovery : public nettest::NetDeviceTest {
 protected:
  // A streaming device that has delivered measurement data.
  std::shared_ptr<TQX_NetworkDevice> measuring(FakeNetDevice& dev) {
    auto d = device(dev);
    openAndSettle(*d);
    d->SetReceivedSec(5);
    return d;
  }
  // The silence goes on past the watch; one read finds nothing.
  std::string silentStep(TQX_NetworkDevice& d, uint32_t ms = kWatch + 1) {
    clk->advance(ms);
    return d.DeviceRead(4);
  }
  static void waitForTry(TQX_NetworkDevice& d) {
    ASSERT_TRUE(Eventually([&] { return d.TryState() != tryRunning; }, 5000));
  }

  testsupport::ScopedFakeClock clk;
};

TEST_F(NetworkRecovery, SilenceTryAnsweredTwiceThenReopenWithTheSameSlot) {
  FakeNetDevice& dev = coldFire();
  auto d = measuring(dev);

  EXPECT_EQ(silentStep(*d, 9000), "");  // 9 s: nothing happens
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_EQ(d->TryState(), tryCleared);
  EXPECT_EQ(d->ErrorFlags(), 0);

  EXPECT_EQ(silentStep(*d, 1001), "");  // past 10 s: the first TRY
  EXPECT_EQ(d->ErrorCode(), QX_Err_DataTransferInterrupted);
  EXPECT_EQ(d->ErrorMessage(), "Network device: Data transfer interrupted. Please wait...");
  waitForTry(*d);
  EXPECT_EQ(d->TryState(), tryFinished);
  EXPECT_EQ(d->DeviceRead(4), "");  // the watch started again: no step yet
  EXPECT_EQ(d->TryState(), tryFinished);

  silentStep(*d);  // TRY "ok" although no data: the error is cleared
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_EQ(d->ErrorFlags() & 6, 6);
  EXPECT_EQ(d->TryState(), tryCleared);

  silentStep(*d);  // the next TRY
  EXPECT_EQ(d->ErrorCode(), QX_Err_DataTransferInterrupted);
  waitForTry(*d);
  silentStep(*d);  // "ok" a second time without data: reopen
  EXPECT_TRUE(d->PortIsOpened());
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_EQ(d->OldUserId(), 1);
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "TRYBABY0", "TRYBABY0", "DISCONN0", "CONNECT0"}));
  // The first block of the new connection continues the stream.
  ASSERT_TRUE(Eventually([&] { return !d->IsReconnected(); }));
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  ASSERT_TRUE(dev.sendReports(1, "more"));
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 4; }));
  d->ReceiveBufferCleared();  // the owner takes the new connection's start notice
  EXPECT_EQ(d->DeviceRead(4), "more");
  EXPECT_EQ(d->ErrorFlags(), 0);
}

TEST_F(NetworkRecovery, AnUnreachableDeviceCountsUpUntilDataComesBack) {
  FakeNetDevice& dev = coldFire();
  auto d = measuring(dev);
  ping->setAnswering("127.0.0.5", false);

  silentStep(*d);  // starts the first TRY, which fails at its ping
  waitForTry(*d);
  for (uint32_t counter = 1; counter <= 5; ++counter) {
    silentStep(*d);  // takes the outcome
    EXPECT_EQ(d->NoAnswerCounter(), counter);
    EXPECT_EQ(d->ErrorCode(), QX_Err_PingFailed);
    EXPECT_EQ(d->ErrorMessage(), "Network device: Data transfer interrupted (" + std::to_string(counter) + "). " +
                                     (counter < 4 ? "Please wait..." : "Please check device and network."));
    silentStep(*d);  // the next TRY
    EXPECT_EQ(d->ErrorCode(), QX_Err_PingFailed);  // the counted error stays
    waitForTry(*d);
  }
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_"}));  // no TRY got past its ping
  EXPECT_TRUE(d->PortIsOpened());

  // Data again: the next read that returns some clears the error.
  ping->setAnswering("127.0.0.5", true);
  ASSERT_TRUE(dev.sendReports(1, "back"));
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 4; }));
  d->ReceiveBufferCleared();  // the owner takes the device's start notice
  EXPECT_EQ(d->DeviceRead(4), "back");
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_EQ(d->NoAnswerCounter(), 0u);
  EXPECT_NE(logs.text(0).find("### NetworkDevice: Fehler Empfangsunterbrechung zurücksetzen ###"), std::string::npos);
}

TEST_F(NetworkRecovery, AnOkTryAfterFailedOnesResetsTheNoAnswerCounter) {
  FakeNetDevice& dev = coldFire();
  auto d = measuring(dev);
  ping->setAnswering("127.0.0.5", false);
  silentStep(*d);  // the first TRY, which fails at its ping
  waitForTry(*d);
  for (uint32_t counter = 1; counter <= 2; ++counter) {
    silentStep(*d);  // takes the outcome
    EXPECT_EQ(d->NoAnswerCounter(), counter);
    silentStep(*d);  // the next TRY
    waitForTry(*d);
  }
  ping->setAnswering("127.0.0.5", true);
  silentStep(*d);  // takes the third failed outcome
  EXPECT_EQ(d->NoAnswerCounter(), 3u);
  silentStep(*d);  // a TRY the device answers "ok"
  waitForTry(*d);
  silentStep(*d);  // takes it
  EXPECT_EQ(d->NoAnswerCounter(), 0u);
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
}

TEST_F(NetworkRecovery, ARefusedTryReopensAtTheNextStep) {
  FakeNetDevice& dev = coldFire(/*releaseOnDataClose=*/true);
  auto d = measuring(dev);
  dev.script(Kind::Try, FakeNetDevice::text("no"));
  silentStep(*d);
  waitForTry(*d);
  EXPECT_TRUE(d->PortIsOpened());
  silentStep(*d);
  EXPECT_TRUE(d->PortIsOpened());
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_TRUE(d->DataConnected());
  // The refusal said the device serves no registration: no DISCONN.
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "TRYBABY0", "CONNECT0"}));
  EXPECT_NE(logs.text(0).find("##### RecoverFromTCPError TRY-Request failed -> CF lost connection"),
            std::string::npos);
}

TEST_F(NetworkRecovery, AFailedReopenReportsTheDeviceLost) {
  FakeNetDevice& dev = coldFire(/*releaseOnDataClose=*/true);
  auto d = measuring(dev);
  dev.script(Kind::Try, FakeNetDevice::text("no"));
  silentStep(*d);
  waitForTry(*d);
  dev.script(Kind::Connect, FakeNetDevice::text("xyz"));  // the device refuses the new CONNECT
  silentStep(*d);
  EXPECT_FALSE(d->PortIsOpened());
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestDenied);
  EXPECT_EQ(d->ErrorMessage(), "Network device lost, connection closed!");
}

// The caller closes the port while a TRY still waits for its ping. The close
// does not wait for it, and what that TRY learns once its ping comes back
// (here: the device no longer knows the closed registration) concerns the
// closed connection: after the caller opens again, the first silence asks
// the device with a TRY of its own.
TEST_F(NetworkRecovery, ATryStillAtItsPingWhenTheCallerClosesIsNotTakenForTheNextConnection) {
  FakeNetDevice& dev = coldFire();
  auto d = measuring(dev);
  ping->hold("127.0.0.5");
  silentStep(*d);  // the TRY starts and waits for its ping
  ASSERT_TRUE(Eventually([&] { return ping->held("127.0.0.5") == 1; }));
  EXPECT_TRUE(d->ClosePort());  // its own ping is answered at once
  EXPECT_FALSE(d->PortIsOpened());
  EXPECT_EQ(ping->held("127.0.0.5"), 1);
  ping->release("127.0.0.5", testsupport::FakePinger::answer());
  ASSERT_TRUE(Eventually([&] { return dev.requestCount() == 3; }));  // its TRYBABY, after the DISCONN
  waitForTry(*d);

  openAndSettle(*d);
  d->SetReceivedSec(5);
  const size_t requests = dev.requestCount();
  EXPECT_EQ(silentStep(*d), "");
  EXPECT_EQ(d->ErrorCode(), QX_Err_DataTransferInterrupted);
  EXPECT_EQ(d->ErrorMessage(), "Network device: Data transfer interrupted. Please wait...");
  EXPECT_TRUE(d->PortIsOpened());
  waitForTry(*d);
  EXPECT_EQ(dev.requestCount(), requests + 1);
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "DISCONN0", "TRYBABY0", "CONNECT_", "TRYBABY0"}));
  EXPECT_EQ(logs.text(0).find("TRY-Request failed -> CF lost connection"), std::string::npos);
}

TEST_F(NetworkRecovery, ALostDataConnectionIsReopenedAfterTheSilence) {
  FakeNetDevice& dev = coldFire();
  auto d = measuring(dev);
  dev.releaseSlot(1);  // the device drops the program
  ASSERT_TRUE(Eventually([&] { return d->ErrorCode() == QX_Err_Disconnected; }));
  EXPECT_FALSE(d->PortIsOpened());
  silentStep(*d);
  EXPECT_TRUE(d->PortIsOpened());
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "CONNECT0"}));
}

// A TRY still waiting for its reply when the data connection drops and the
// port reopens: its reply belongs to the connection before.
TEST_F(NetworkRecovery, ATryThatAnswersAfterAReopenIsIgnored) {
  FakeNetDevice& dev = coldFire();
  auto d = measuring(dev);
  // A refusal that comes late: held until the reopen below has happened.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  FakeNetDevice::Reply late = FakeNetDevice::text("no");
  late.beforeSend = [refuse] { Eventually([&] { return refuse->load(); }, 60000); };
  dev.script(Kind::Try, late);
  struct Release {
    std::shared_ptr<std::atomic<bool>> r;
    ~Release() { *r = true; }  // also when an assertion ends the test early
  } release{refuse};

  silentStep(*d);  // starts the TRY
  ASSERT_TRUE(dev.waitForRequests(2));
  EXPECT_EQ(d->TryState(), tryRunning);

  // The device drops the program while the TRY waits for its reply.
  dev.releaseSlot(1);
  ASSERT_TRUE(Eventually([&] { return d->ErrorCode() == QX_Err_Disconnected; }));
  silentStep(*d);  // no data connection: reopen
  ASSERT_TRUE(d->PortIsOpened());
  ASSERT_TRUE(Eventually([&] { return d->UserID() == 1; }));
  EXPECT_EQ(d->TryState(), tryRunning);  // the old TRY still runs

  silentStep(*d);  // no second TRY beside it
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "TRYBABY0", "CONNECT0"}));

  // Its late refusal belongs to the connection before the reopen: ignored.
  *refuse = true;
  ASSERT_TRUE(Eventually([&] { return d->TryState() != tryRunning; }, 5000));
  EXPECT_EQ(d->TryState(), tryCleared);
  silentStep(*d);  // a fresh TRY, not a second reopen
  ASSERT_TRUE(dev.waitForRequests(4));
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "TRYBABY0", "CONNECT0", "TRYBABY0"}));
  EXPECT_TRUE(d->PortIsOpened());
}

// A device that restarted mid-stream connects back at once; its first block
// does not continue the stream. The verdict reaches the consumer exactly
// once, whether that block is judged before the reopen's open has ended,
// while it ends, or after it.
enum class FirstBlock { BeforeOpenEnds, WhileOpenEnds, AfterOpenEnded };

class RestartedDevice : public NetworkRecovery, public ::testing::WithParamInterface<FirstBlock> {
 protected:
  // Reads (without waiting) until no verdict can be pending any more, and
  // counts the reconnect verdicts the consumer took.
  // Reads until the verdict came (the decoder ends the reconnect state a
  // moment before it hands the verdict over), then three reads more: none
  // may bring it a second time.
  static int verdictsTaken(TQX_NetworkDevice& d, std::string& message) {
    int n = 0;
    auto take = [&] {
      d.DeviceRead(4);
      const TQX_DeviceError e = d.takeError();
      if (e.Code == QX_Err_Reconnected) {
        ++n;
        message = e.Message;
      }
    };
    Eventually([&] {
      take();
      return n > 0;
    });
    for (int read = 0; read < 3; ++read) take();
    return n;
  }
  void runOnce(FirstBlock order) {
    FakeNetDevice& dev = coldFire();
    auto d = measuring(dev);
    ASSERT_TRUE(dev.sendReports(1, "data"));
    ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 4; }));
    d->ReceiveBufferCleared();
    ASSERT_EQ(d->DeviceRead(4), "data");

    dev.restartSlot(1);
    ASSERT_TRUE(Eventually([&] { return d->ErrorCode() == QX_Err_Disconnected; }));
    d->takeError();
    if (order == FirstBlock::BeforeOpenEnds)
      d->SetOpenEndHook([&] { EXPECT_TRUE(Eventually([&] { return !d->IsReconnected(); })); });
    if (order == FirstBlock::AfterOpenEnded) dev.setGreeting(false);

    silentStep(*d);  // reopens
    ASSERT_TRUE(d->PortIsOpened());
    d->SetOpenEndHook(nullptr);
    if (order == FirstBlock::AfterOpenEnded) {
      EXPECT_TRUE(d->IsReconnected());
      ASSERT_TRUE(dev.sendReports(1, "new"));
    }
    ASSERT_TRUE(Eventually([&] { return !d->IsReconnected(); }));
    std::string message;
    EXPECT_EQ(verdictsTaken(*d, message), 1);
    EXPECT_EQ(message.rfind("Data lost! ", 0), 0u) << message;
  }
};

TEST_P(RestartedDevice, TheReconnectVerdictReachesTheConsumerOnce) { runOnce(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Orders, RestartedDevice,
                         ::testing::Values(FirstBlock::BeforeOpenEnds, FirstBlock::WhileOpenEnds,
                                           FirstBlock::AfterOpenEnded));

// The real-time race, several times over.
TEST_F(RestartedDevice, TheVerdictSurvivesTheRealTimeRaceEveryTime) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    runOnce(FirstBlock::WhileOpenEnds);
    if (HasFatalFailure()) return;
  }
}

TEST_F(NetworkRecovery, InsideTheToolASilentDeviceIsReportedAndNotReopened) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);  // nothing advances ReceivedSec inside the tool
  EXPECT_EQ(silentStep(*d), "");
  EXPECT_EQ(d->ErrorCode(), QX_HardwareFault);
  EXPECT_EQ(d->ErrorMessage(), "NetworkDevice does not send measurement data: Please check measurement hardware!");
  silentStep(*d);
  EXPECT_EQ(d->TryState(), tryCleared);
  EXPECT_TRUE(d->PortIsOpened());
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_"}));
}

// Every read of a silent device returns the fault, but the log hears of it
// once per silence: an hour of eager reads adds two lines, and a new silence
// after data came back adds them again.
TEST_F(NetworkRecovery, ASilentDeviceIsLoggedOncePerSilence) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  const std::string noData = "NetworkDevice does not send measurement data: Please check measurement hardware! -> no recover";
  for (int read = 0; read < 1000; ++read) {
    clk->advance(read == 0 ? kWatch + 1 : 3600);
    EXPECT_EQ(d->DeviceRead(4), "");
    ASSERT_EQ(d->takeError().Code, QX_HardwareFault);
  }
  EXPECT_EQ(logs.count("NetworkDevice: ReceiveTimeExceeded"), 1);
  EXPECT_EQ(logs.count(noData), 1);

  ASSERT_TRUE(dev.sendReports(1, "data"));
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 4; }));
  d->ReceiveBufferCleared();
  EXPECT_EQ(d->DeviceRead(4), "data");
  EXPECT_EQ(silentStep(*d), "");
  EXPECT_EQ(d->ErrorCode(), QX_HardwareFault);
  EXPECT_EQ(silentStep(*d), "");
  EXPECT_EQ(logs.count("NetworkDevice: ReceiveTimeExceeded"), 2);
  EXPECT_EQ(logs.count(noData), 2);
}

// The consumer reads through the report reader, which logs the device
// errors it takes: once per silence there too, not once per read.
TEST_F(NetworkRecovery, ASilentDeviceReadThroughTheReportReaderIsLoggedOncePerSilence) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  TQX_ReportDevice rd(d);
  const std::string line = "USBGetReport.DeviceError(QX_HardwareFault)";
  std::string data;
  for (int read = 0; read < 1000; ++read) {
    clk->advance(read == 0 ? kWatch + 1 : 3600);
    ASSERT_EQ(rd.DeviceGetReport(data), QX_HardwareFault);
  }
  EXPECT_EQ(logs.count(line), 1);

  // A report in between: the next silence is news again.
  const std::string report = testsupport::LegacyReport(0x7016, std::string(4, '\0'));
  const std::string frames = testsupport::LegacyFrames({report, report});
  ASSERT_TRUE(dev.sendReports(1, frames));
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == frames.size(); }));
  d->ReceiveBufferCleared();
  std::vector<std::string> seen;
  ASSERT_TRUE(Eventually([&] {
    const TQX_Result r = rd.DeviceGetReport(data);
    if (seen.size() < 10) seen.push_back(std::to_string(r) + ":" + AnsiToHex(data));
    return r == QX_No_Err && !data.empty();
  }, 3000)) << testing::PrintToString(seen);
  for (int read = 0; read < 100; ++read) {
    clk->advance(kWatch + 1);
    rd.DeviceGetReport(data);
  }
  EXPECT_EQ(logs.count(line), 2);
}

TEST_F(NetworkRecovery, TheWatchSleepsInToolsModeAndAfterTheCallersClose) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  d->SetContextTool(true);
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  d->SetReceivedSec(5);
  EXPECT_EQ(silentStep(*d), "");
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_NE(logs.text(0).find("NetworkDevice.DeviceRead: ToolsModus nichts gelesen"), std::string::npos);

  d->SetContextTool(false);  // closes the open port (and opens it again)
  ASSERT_TRUE(d->ClosePort());
  const size_t before = dev.requestCount();
  silentStep(*d);
  clk->advance(86400001);
  EXPECT_EQ(d->DeviceRead(4), "");
  EXPECT_FALSE(d->PortIsOpened());  // a port the caller closed stays closed
  EXPECT_EQ(dev.requestCount(), before);
}

TEST_F(NetworkRecovery, APortOpenForADayIsReopenedByTheNextRead) {
  FakeNetDevice& dev = coldFire();
  auto d = measuring(dev);
  ASSERT_TRUE(dev.sendReports(1, "data"));
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 4; }));
  d->ReceiveBufferCleared();  // the owner takes the device's start notice
  clk->advance(86400000);
  EXPECT_EQ(d->DeviceRead(2), "da");  // one day exactly: not yet
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_"}));
  clk->advance(1);
  EXPECT_EQ(d->DeviceRead(2), "ta");  // the read still returns its data
  EXPECT_TRUE(d->PortIsOpened());
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "DISCONN0", "CONNECT_"}));
  EXPECT_NE(logs.text(0).find("TQX_NetworkDeviceCheckReconnect: more than one day elapsed"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return !d->IsRequestedReconnect(); }));
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);  // the stream goes on where it was
}

// A reopen in place goes on with the stream: what the ring holds from
// before it is still read (only an open by the caller starts afresh). The
// device's new connection does not begin with a "buffer cleared" notice,
// which would clear the ring.
TEST_F(NetworkRecovery, TheDailyReopenKeepsWhatTheRingHolds) {
  FakeNetDevice& dev = coldFire();
  auto d = measuring(dev);
  dev.setGreeting(false);
  ASSERT_TRUE(dev.sendReports(1, "datamore"));
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 8; }));
  d->ReceiveBufferCleared();  // the owner takes the device's start notice
  clk->advance(86400001);
  EXPECT_EQ(d->DeviceRead(4), "data");
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "DISCONN0", "CONNECT_"}));
  EXPECT_EQ(d->DeviceRead(4), "more");
}

// A stream read only through the report reader still runs the daily
// reopen: the reader reads each frame's end byte as a device read.
TEST_F(NetworkRecovery, TheDailyReopenRunsWhileTheReportReaderReads) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  auto reader = std::make_unique<TQX_ReportDevice>(d);
  auto next = [&](std::string& data) {
    TQX_Result result = QX_No_Err;
    EXPECT_TRUE(Eventually([&] {
      result = reader->DeviceGetReport(data);
      if (!data.empty() || result != QX_No_Err) return true;
      d->ReceiveBufferCleared();  // the owner takes the ring's cleared notice
      return false;
    }));
    return result;
  };
  auto report = [](int n) { return testsupport::LegacyReport(0x7016, std::string("\0\0\0", 3) + static_cast<char>(n)); };

  ASSERT_TRUE(dev.sendReports(1, testsupport::LegacyFrames({report(1)})));
  std::string data;
  EXPECT_EQ(next(data), QX_No_Err);
  EXPECT_EQ(data, report(1));

  ASSERT_TRUE(dev.sendReports(1, testsupport::LegacyFrames({report(2)})));
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() > 0; }));
  clk->advance(86400001);
  EXPECT_EQ(next(data), QX_No_Err);
  EXPECT_EQ(data, report(2));
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "DISCONN0", "CONNECT_"}));
  ASSERT_TRUE(Eventually([&] { return !d->IsRequestedReconnect(); }));

  // The stream goes on after the reopen, without a gap.
  ASSERT_TRUE(dev.sendReports(1, testsupport::LegacyFrames({report(3)})));
  EXPECT_EQ(next(data), QX_No_Err);
  EXPECT_EQ(data, report(3));
  EXPECT_NE(d->ErrorCode(), QX_Err_Reconnected);
  EXPECT_FALSE(logs.has("Data lost!"));
  reader.reset();
}

// A reader that finds no frame waits through the device's own peeks: the
// silence watch answers it, for legacy frames and ESP frames alike.
TEST_F(NetworkRecovery, TheSilenceWatchAnswersTheReportReader) {
  for (bool isEsp : {false, true}) {
    SCOPED_TRACE(isEsp ? "ESP" : "ColdFire");
    FakeNetDevice& dev = isEsp ? esp() : coldFire();
    auto d = device(dev);
    openAndSettle(*d);
    drain(*d);  // an ESP device's version reports
    auto reader = std::make_unique<TQX_ReportDevice>(d);
    std::string data;
    clk->advance(kWatch - 1000);
    EXPECT_EQ(reader->DeviceGetReport(data), QX_No_Err);
    EXPECT_EQ(data, "");
    clk->advance(1001);
    EXPECT_EQ(reader->DeviceGetReport(data), QX_HardwareFault);
    EXPECT_EQ(data, TQX_NetworkDevice::kNoMeasurementDataText);
    reader.reset();
    ASSERT_TRUE(d->ClosePort());
  }
}

}  // namespace
