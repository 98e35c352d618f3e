// The CAN device connection: address checks, identifiers, open and close,
// commands in frames (two writers at once too), the refused user, the
// silence texts and the recovery, the ESP peer and the adapter check; the
// CAN report reader on top of it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/byte_string.h"
#include "core/readers/report_device.h"
#include "core/wire_constants.h"
#include "tests/library/devices/can/can_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/frame_builders.h"

namespace cantest {
namespace {

using testsupport::Eventually;

class CanDeviceTest : public CanFixture {};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST_F(CanDeviceTest, AddressChecks) {
  const struct {
    std::string name;
    int node, channel;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"corva", 15, 3, ""},
      {"CoRvA", 0, 0, ""},
      {"CORVA", 16, 0, "Corva-CAN device invalid node 16"},
      {"CORVA", 0, 4, "Corva-CAN device invalid channel 4"},
      {"CORVAX", 1, 1, "Unknown CAN device: CORVAX"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + " " + std::to_string(r.node) + "/" + std::to_string(r.channel));
    try {
      auto d = std::make_shared<TQX_CANDeviceItem>(logs.id(), 1, nullptr, false, r.name,
                                                   static_cast<uint8_t>(r.node), static_cast<uint8_t>(r.channel), kType);
      EXPECT_EQ(r.refusal, "");
      EXPECT_EQ(d->DevType(), QX_CAN_Corva);
    } catch (const EQX_Exception& e) {
      EXPECT_EQ(e.what(), r.refusal);
    }
    // A refused device leaves no channel behind.
    EXPECT_EQ(TCorvaItem::Current(), nullptr);
  }
}

TEST_F(CanDeviceTest, IdentifiersAndName) {
  const struct {
    uint8_t type, node, channel;
    uint32_t cmd, receive, heart;
    const char* name;
  } rows[] = {
      {0x20, 3, 1, 0x03203FC1, 0x0B203FC1, 0x09203010, "Corva 3/1"},
      {0x21, 10, 2, 0x0321AFC2, 0x0B21AFC2, 0x0921A010, "Corva A/2"},
      {0x20, 0, 0, 0x03200FC0, 0x0B200FC0, 0x09200010, "Corva 0/0"},
      {0x21, 15, 3, 0x0321FFC3, 0x0B21FFC3, 0x0921F010, "Corva F/3"},
  };
  for (const auto& r : rows) {
    auto d = std::make_shared<TQX_CANDeviceItem>(logs.id(), 1, nullptr, false, "CORVA", r.node, r.channel, r.type);
    EXPECT_EQ(d->CANCmdID(), r.cmd) << r.name;
    EXPECT_EQ(d->CANReceiveID(), r.receive) << r.name;
    EXPECT_EQ(d->CANHeartID(), r.heart) << r.name;
    EXPECT_EQ(d->ToString(), std::string("QX_CAN: ") + r.name);
  }
}

TEST_F(CanDeviceTest, OpenSendsTheStartCommandAndCloseTheStopCommand) {
  const struct {
    uint8_t slot;
    std::string frame;
  } rows[] = {{255, Bytes({0x01, 0xBE})}, {2, Bytes({0x02, 0xBE, 0x01})}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.slot);
    fakepcan::ClearWritten();
    auto d = Make(3);
    d->SetUserID(r.slot);
    std::string err;
    ASSERT_TRUE(d->OpenPort(err)) << err;
    ASSERT_EQ(fakepcan::Written().size(), 1u);
    const TPCANMsg m = fakepcan::Written()[0];
    EXPECT_EQ(m.ID, 0x03203FC1u);
    EXPECT_EQ(m.MSGTYPE, 0x02);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.DATA), m.LEN), r.frame);
    EXPECT_TRUE(d->PortIsOpened());
    EXPECT_TRUE(d->OpenPort(err));  // open already: nothing sent
    EXPECT_EQ(fakepcan::Written().size(), 1u);
    fakepcan::ClearWritten();
    EXPECT_TRUE(d->ClosePort());
    EXPECT_EQ(Sent(0x03203FC1), Bytes({0x02, 0x85, 0x60}));
    EXPECT_EQ(TCorvaItem::Current(), nullptr);
    // Opened again after a close (as a tools-mode switch does).
    fakepcan::ClearWritten();
    ASSERT_TRUE(d->OpenPort(err)) << err;
    EXPECT_EQ(Sent(0x03203FC1), r.frame);
    EXPECT_NE(TCorvaItem::Current(), nullptr);
  }
}

TEST_F(CanDeviceTest, CommandsAreCutIntoFramesOfEight) {
  auto d = Open(3);
  fakepcan::ClearWritten();
  const std::string cmd = "\x85\x40" + std::string("0123456789ABCDEF");
  ASSERT_TRUE(d->DeviceWrite(cmd));
  const auto w = fakepcan::Written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].LEN, 8);
  EXPECT_EQ(w[2].LEN, 3);
  EXPECT_EQ(Sent(0x03203FC1), std::string(1, static_cast<char>(cmd.size())) + cmd);
  // Too long for its length byte.
  EXPECT_FALSE(d->DeviceWrite(std::string(256, 'x')));
  EXPECT_EQ(d->ErrorCode(), QX_Err_BadFormat);
  EXPECT_EQ(d->ErrorMessage(), "CMD too long (256)");
  // A refused frame: the rest still goes out, the write fails with the
  // system error.
  d->QuitError();
  fakepcan::SetWriteResult(0x1C00);
  EXPECT_FALSE(d->DeviceWrite("\x01"));
  EXPECT_EQ(d->ErrorCode(), QX_System_Err);
  EXPECT_EQ(d->ErrorMessage(), "WriteCANFrames: (7168)=Client handle is invalid");
}

// Two threads write multi-frame commands to one device at once: each
// command's frames go out together. The second writer starts while the
// first is between two frames of its command and is given time to slip in.
TEST_F(CanDeviceTest, TwoWritersOnOneDeviceDoNotInterleaveTheirFrames) {
  auto d = Open(3);
  const uint32_t cmdId = CanCommandId(kType, 3, 1);
  const std::string a = "\x85\x40" + std::string(20, 'A');
  const std::string b = "\x85\x40" + std::string(20, 'B');
  std::mutex m;
  std::condition_variable cv;
  int aInside = 0, bFrames = 0;
  fakepcan::ClearWritten();
  fakepcan::SetResponder([&](const TPCANMsg& msg) {
    std::unique_lock<std::mutex> l(m);
    if (msg.DATA[msg.LEN - 1] == 'B') {
      ++bFrames;
      cv.notify_all();
    } else if (msg.DATA[0] == a.size()) {
      // The first frame of A: wait a little for B to write meanwhile.
      ++aInside;
      cv.notify_all();
      const int seen = bFrames;
      cv.wait_for(l, std::chrono::milliseconds(200), [&] { return bFrames > seen; });
    }
  });
  constexpr int kRounds = 3;
  std::thread writerB([&] {
    for (int round = 1; round <= kRounds; ++round) {
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return aInside >= round; });
      }
      EXPECT_TRUE(d->DeviceWrite(b));
    }
  });
  for (int round = 0; round < kRounds; ++round) EXPECT_TRUE(d->DeviceWrite(a));
  writerB.join();
  fakepcan::SetResponder(nullptr);
  // Read back command by command: length byte, then that many bytes.
  const std::string sent = Sent(cmdId);
  int as = 0, bs = 0;
  for (size_t pos = 0; pos < sent.size();) {
    const size_t len = static_cast<uint8_t>(sent[pos]);
    const std::string cmd = sent.substr(pos + 1, len);
    EXPECT_TRUE(cmd == a || cmd == b) << "at " << pos << ": " << cmd;
    as += cmd == a;
    bs += cmd == b;
    pos += 1 + len;
  }
  EXPECT_EQ(as, kRounds);
  EXPECT_EQ(bs, kRounds);
}

TEST_F(CanDeviceTest, TheLoginIsMaskedInTheLog) {
  auto d = Open(3);
  ASSERT_TRUE(d->DeviceWrite("\x85\x12" "SECRET12"));
  EXPECT_EQ(logs.count("53454352455431"), 0);  // "SECRET1" in hex
  EXPECT_GE(logs.count("8512<hidden>"), 1);
}

TEST_F(CanDeviceTest, AllInUseRefusesTheOpen) {
  const struct {
    uint8_t slot;
    const char* text;
  } rows[] = {{255, "Too many users"}, {3, "UserID 3 already in use"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto d = Make(4);
    d->SetUserID(r.slot);
    fakepcan::SetResponder([](const TPCANMsg& m) {
      if (m.ID == CanCommandId(kType, 4, 1) && m.DATA[1] == kCanStartCommand)
        fakepcan::PushRx(CanReceiveId(kType, 4, 1), kPcanMessageExtended, std::string(kCanAllInUse));
    });
    std::string err;
    EXPECT_FALSE(d->OpenPort(err));
    EXPECT_EQ(err, r.text);
    EXPECT_EQ(d->ErrorCode(), QX_TooManyUser);
    EXPECT_FALSE(d->PortIsOpened());
    // The refused device left the channel.
    EXPECT_EQ(TCorvaItem::Current(), nullptr);
    EXPECT_TRUE(logs.has("TQX_CANDeviceItem.OpenPort: free PCanItem"));
    fakepcan::SetResponder(nullptr);
  }
}

TEST_F(CanDeviceTest, SilenceTextsAndReconnectionOnTheConsumersThread) {
  testsupport::ScopedFakeClock clk;
  auto d = Open(5);
  const uint32_t rx = CanReceiveId(kType, 5, 1);
  // Nothing since opening.
  EXPECT_FALSE(d->CheckDeviceClosed());
  clk->advance(1001);
  ASSERT_TRUE(Eventually([&] { return d->CheckDeviceClosed(); }));
  EXPECT_EQ(d->ErrorCode(), QX_HardwareFault);
  EXPECT_EQ(d->ErrorMessage(), "Nothing received, please check CAN-IDs, CAN node!");
  // The reader marks the silence, then logs it: the consumer may see the mark first.
  EXPECT_TRUE(Eventually(
      [&] { return logs.has("ERROR: TCorvaItem.ReadCANFrames: no data received in last second, Index=0"); }));
  // A consumer reading on asks on every read; the log says it once per silence.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(d->CheckDeviceClosed());
  EXPECT_EQ(logs.count("TQX_CANDeviceItem.CheckDeviceClosed: no data"), 1);
  d->QuitError();

  // Data, then silence: the adapter is taken for missing.
  fakepcan::PushStream(rx, "AAAAAAAA");
  Drain();
  EXPECT_FALSE(d->CheckDeviceClosed());
  clk->advance(1001);
  ASSERT_TRUE(Eventually([&] { return d->CheckDeviceClosed(); }));
  EXPECT_EQ(d->ErrorCode(), QX_Err_DataTransferInterrupted);
  EXPECT_EQ(d->ErrorMessage(), "Nothing received, please check PCAN-USB device!");
  EXPECT_TRUE(d->PCANmissing());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(d->CheckDeviceClosed());
  EXPECT_EQ(logs.count("TQX_CANDeviceItem.CheckDeviceClosed: no data"), 2);

  // Data again: the reader only asks for the reconnection; the consumer's
  // next call sends the start command, on the consumer's thread. After the
  // recovery a second frame equal to the first one is dropped, a different
  // one is kept.
  fakepcan::ClearWritten();
  std::mutex m;
  std::vector<std::thread::id> writers;
  fakepcan::SetResponder([&](const TPCANMsg&) {
    std::lock_guard<std::mutex> l(m);
    writers.push_back(std::this_thread::get_id());
  });
  d->ReceiveBuffer().Clear();
  d->ReceiveBufferCleared();
  fakepcan::PushStream(rx, "BBBBBBBB");
  fakepcan::PushStream(rx, "BBBBBBBB");
  fakepcan::PushStream(rx, "BBBBBBBB");
  fakepcan::PushStream(rx, "CCCCCCCC");
  Drain();
  EXPECT_TRUE(logs.has("TCorvaItem.ReadCANFrames: PCAN reconnected, Index=0"));
  EXPECT_TRUE(logs.has("TQX_CANDeviceItem.RecoverFromPCANError"));
  EXPECT_TRUE(d->ReconnectWanted());
  EXPECT_TRUE(fakepcan::Written().empty());
  EXPECT_EQ(d->ErrorCode(), QX_No_Err);
  EXPECT_FALSE(d->PCANmissing());
  EXPECT_EQ(d->DeviceRead(8), "BBBBBBBB");
  EXPECT_EQ(Sent(CanCommandId(kType, 5, 1)), Bytes({0x01, 0xBE}));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(writers, std::vector<std::thread::id>{std::this_thread::get_id()});
  }
  fakepcan::SetResponder(nullptr);
  EXPECT_FALSE(d->ReconnectWanted());
  EXPECT_EQ(d->ReceiveBuffer().PeekAnsiString(16), "BBBBBBBBCCCCCCCC");
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 16u);
  EXPECT_TRUE(logs.has("TCorvaItem.ReadCANFrames ignore CAN frame: 4242424242424242"));
  EXPECT_FALSE(d->CheckDeviceClosed());
  EXPECT_TRUE(d->IsPortOpen());
}

// Data back after the adapter was missing, and the reopen is refused (the
// adapter takes no frame, or the device answers "AllInUse"): the device stays
// on the channel and open for its caller, its data are read on, the error
// says why, and the reopen is tried again at a read a second later or more,
// until it works; a try that fails as the one before it did writes nothing
// again. Only the caller's close ends it.
TEST_F(CanDeviceTest, ARefusedReopenIsTriedAgainEachSecondUntilItWorks) {
  const uint32_t rx = CanReceiveId(kType, 5, 1), cmd = CanCommandId(kType, 5, 1);
  const struct {
    const char* name;
    std::function<void(bool)> refuse;
    std::function<size_t()> tries;
    TQX_Result code;
    std::string text;
  } rows[] = {
      {"start command refused by the adapter", [](bool on) { fakepcan::SetWriteResult(on ? 0x1C00 : 0); },
       [] { return fakepcan::RefusedWrites(); }, QX_System_Err, "WriteCANFrames: (7168)=Client handle is invalid"},
      {"device answers AllInUse",
       [=](bool on) {
         fakepcan::SetResponder(!on ? nullptr : std::function<void(const TPCANMsg&)>([=](const TPCANMsg& m) {
           if (m.ID == cmd && m.DATA[1] == kCanStartCommand)
             fakepcan::PushRx(rx, kPcanMessageExtended, std::string(kCanAllInUse));
         }));
       },
       [=] { return Sent(cmd).size() / 2; }, QX_TooManyUser, "Too many users"},
  };
  testsupport::ScopedFakeClock clk;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = Open(5);
    fakepcan::PushStream(rx, "AAAAAAAA");
    Drain();
    ASSERT_EQ(d->DeviceRead(8), "AAAAAAAA");
    clk->advance(1001);
    ASSERT_TRUE(Eventually([&] { return d->CheckDeviceClosed(); }));
    ASSERT_TRUE(d->PCANmissing());
    d->QuitError();
    fakepcan::ClearWritten();
    r.refuse(true);
    const size_t tries = r.tries();
    const int failed = logs.count("RecoverFromPCANError failed");
    // Each step: time passes, the device sends, the caller reads.
    auto step = [&](uint32_t ms, const std::string& data) {
      clk->advance(ms);
      fakepcan::PushStream(rx, data);
      Drain();
      EXPECT_EQ(d->DeviceRead(8), data);
    };
    step(0, "DDDDDDDD");
    EXPECT_EQ(r.tries(), tries + 1);
    EXPECT_EQ(d->ErrorCode(), r.code);
    EXPECT_EQ(d->ErrorMessage(), r.text);
    EXPECT_GE(d->Index(), 0);
    EXPECT_TRUE(d->PortIsOpened());
    ASSERT_NE(TCorvaItem::Current(), nullptr);
    d->QuitError();
    step(TCorvaItem::kRestartIntervalMs - 1, "EEEEEEEE");
    EXPECT_EQ(r.tries(), tries + 1);
    EXPECT_EQ(d->ErrorCode(), QX_No_Err);
    for (int second = 2; second <= 4; ++second) {
      step(second == 2 ? 1 : TCorvaItem::kRestartIntervalMs, std::string(8, static_cast<char>('0' + second)));
      EXPECT_EQ(r.tries(), tries + second);
      EXPECT_EQ(d->ErrorCode(), r.code);
      d->QuitError();
    }
    EXPECT_EQ(logs.count("RecoverFromPCANError failed"), failed + 1);

    r.refuse(false);
    fakepcan::ClearWritten();
    step(TCorvaItem::kRestartIntervalMs, "GGGGGGGG");
    EXPECT_EQ(Sent(cmd), Bytes({0x01, 0xBE}));
    EXPECT_EQ(d->ErrorCode(), QX_No_Err) << d->ErrorMessage();
    step(TCorvaItem::kRestartIntervalMs, "HHHHHHHH");
    EXPECT_EQ(Sent(cmd), Bytes({0x01, 0xBE}));
    EXPECT_FALSE(d->CheckDeviceClosed());
    EXPECT_TRUE(d->ClosePort());
    EXPECT_EQ(d->Index(), -1);
    EXPECT_EQ(TCorvaItem::Current(), nullptr);
  }
}

// The same seen through the report reader, with the device's reports read
// between the tries: the refusal reaches the reader at every try (once a
// second), and the reader's error line is written once while the refusal
// stays the same; a refusal for another reason is written again.
TEST_F(CanDeviceTest, TheReaderLogsARefusedReopenOnceWhileTheRefusalStaysTheSame) {
  const uint32_t rx = CanReceiveId(kType, 5, 1);
  const std::string full = "Transmit buffer in CAN controller is full";
  fakepcan::SetErrorText(1, full);
  testsupport::ScopedFakeClock clk;
  auto d = Open(5);
  TQX_ReportDevice reader(d);
  const std::string report = testsupport::LegacyReport(0x0600, std::string(7, '\x11'));
  // The device sends a report; the caller reads until nothing is left.
  auto second = [&](uint32_t ms) {
    clk->advance(ms);
    fakepcan::PushStream(rx, testsupport::LegacyFrames({report}));
    Drain();
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) {
      std::string data;
      const TQX_Result r = reader.DeviceGetReport(data);
      if (r != QX_No_Err || !data.empty())
        got.push_back(ResultToString(r) + ": " + (r == QX_No_Err ? AnsiToHex(data) : data));
    }
    return got;
  };
  const std::string good = "QX_No_Err: " + AnsiToHex(report);
  ASSERT_EQ(second(0), std::vector<std::string>{good});
  // Silence: the adapter is taken for missing.
  clk->advance(1001);
  ASSERT_TRUE(Eventually([&] { return d->CheckDeviceClosed(); }));
  d->QuitError();
  fakepcan::SetWriteResult(1);
  const std::vector<std::string> refused = {good, "QX_System_Err: WriteCANFrames: (1)=" + full};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(second(i == 0 ? 0 : TCorvaItem::kRestartIntervalMs), refused) << i;
  const std::string line = ".USBGetReport.DeviceError(QX_System_Err)=WriteCANFrames: (1)=" + full;
  EXPECT_EQ(logs.count(line), 1);
  // Refused for another reason.
  fakepcan::SetWriteResult(0x1C00);
  EXPECT_EQ(second(TCorvaItem::kRestartIntervalMs),
            (std::vector<std::string>{good, "QX_System_Err: WriteCANFrames: (7168)=Client handle is invalid"}));
  EXPECT_EQ(logs.count(".USBGetReport.DeviceError(QX_System_Err)=WriteCANFrames: (7168)"), 1);
  // Taken: the reports flow without error.
  fakepcan::SetWriteResult(0);
  EXPECT_EQ(second(TCorvaItem::kRestartIntervalMs), std::vector<std::string>{good});
  EXPECT_EQ(second(TCorvaItem::kRestartIntervalMs), std::vector<std::string>{good});
}

// Creating a device watches the channel for 100 ms, opening it waits 100 ms
// for the device's answer to the start command; each wait ends when its
// 100 ms (by the process clock) are over and the frames the adapter holds by
// then are read, not after the reader's own rhythm on a quiet bus (here a
// minute between its looks at the adapter).
TEST_F(CanDeviceTest, CreatingAndOpeningWaitOneHundredMillisecondsEach) {
  auto first = Open(2);
  first->SetReadTimeoutMs(60000);
  testsupport::ScopedFakeClock clk;
  const uint64_t slept = clk->sleptMs();
  const auto start = std::chrono::steady_clock::now();
  auto d = Open(3);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(d->PortIsOpened());
  EXPECT_EQ(clk->sleptMs() - slept, 200u);
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(CanDeviceTest, ESPPeerIsIdentifiedAndAskedForItsHardwareFeature) {
  auto d = Open(6);
  const uint32_t rx = CanReceiveId(kType, 6, 1);
  const uint32_t cmd = CanCommandId(kType, 6, 1);
  fakepcan::ClearWritten();
  fakepcan::PushStream(rx, testsupport::EspDataFrame(0x06, {1.5}).bytes());
  Drain();
  EXPECT_EQ(d->PeerType(), ptESP);
  EXPECT_EQ(TCorvaItem::Current()->PeerType(), ptESP);
  ASSERT_EQ(fakepcan::Written().size(), 1u);
  EXPECT_EQ(fakepcan::Written()[0].LEN, 5);
  EXPECT_EQ(Sent(cmd), Bytes({0x04, 0x85, 0x45, 0x69, 0x05}));
  EXPECT_TRUE(d->ReadHardFeatureRequested());

  // An answer too short for the word leaves it unknown and the read pending.
  fakepcan::PushStream(rx, testsupport::EspNvsFrame('i', 5, "\x01\x02").bytes());
  Drain();
  EXPECT_EQ(d->HardFeature32(), 0u);
  EXPECT_TRUE(d->ReadHardFeatureRequested());

  const std::string answer = testsupport::EspHardFeatureFrame(0x04030201).bytes();
  ASSERT_EQ(answer.size(), 24u);  // three CAN frames
  fakepcan::PushStream(rx, answer);
  Drain();
  EXPECT_EQ(d->HardFeature32(), 0x04030201u);
  EXPECT_FALSE(d->ReadHardFeatureRequested());
  EXPECT_TRUE(logs.has("TCorvaItem.DoESPFrame HardFeature Received 0x04030201"));

  // The first version command is answered True but not sent; the next is.
  fakepcan::ClearWritten();
  EXPECT_TRUE(d->DeviceWrite(Bytes({0x01, 0x00})));
  EXPECT_TRUE(fakepcan::Written().empty());
  EXPECT_TRUE(d->DeviceWrite(Bytes({0x01, 0x00})));
  EXPECT_EQ(Sent(cmd), Bytes({0x02, 0x01, 0x00}));
}

TEST_F(CanDeviceTest, AdapterCheck) {
  const struct {
    const char* name;
    bool bound;
    uint32_t condition;
    TPCANStatus status;
    bool holdDevice;
    const char* text;
  } rows[] = {
      {"unbound", false, 1, 0, false, "No PCAN devices installed"},
      {"read fails", true, 1, 0x1C00, false, "No PCAN-USB device connected"},
      {"unavailable", true, 0, 0, false, "No PCAN-USB device connected"},
      {"available", true, 1, 0, false, ""},
      {"condition 3", true, 3, 0, false, ""},
      {"occupied by another", true, 2, 0, false, "PCAN-USB device not available"},
      {"occupied by us", true, 2, 0, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::shared_ptr<TQX_CANDeviceItem> held;
    if (r.holdDevice) held = Make(1);
    if (!r.bound) PCANBasicUnbind();
    fakepcan::SetGetValue(kPcanChannelCondition, r.condition, r.status);
    EXPECT_EQ(TQX_CANDeviceItem::CheckCAN(logs.id()), r.text);
    held.reset();
    ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
  }
  EXPECT_TRUE(logs.has("ERROR: TQX_CANDeviceItem.CheckCAN failed: No PCAN devices installed"));
  EXPECT_TRUE(logs.has("TQX_CANDeviceItem.CheckCAN ok"));
}

TEST_F(CanDeviceTest, TheReportReaderDeliversFramesAndTakesTheSerialNumber) {
  auto d = Open(7);
  TQX_ReportDevice reader(d);
  EXPECT_EQ(reader.CurrentGetReport(), &TQX_ReportDevice::CANGetReport);
  const std::string version = testsupport::LegacyReport(0x7001, "QX VERSION / 2.3 / 1A2B / User1");
  const std::string value = testsupport::LegacyReport(0x0116, std::string(8, '\x11'));
  std::string wire = testsupport::LegacyFrames({version, value});
  wire.resize((wire.size() + 7) / 8 * 8, '\0');
  fakepcan::PushStream(CanReceiveId(kType, 7, 1), wire);
  Drain();
  std::string report;
  ASSERT_EQ(reader.DeviceGetReport(report), QX_No_Err);
  EXPECT_EQ(report, version);
  EXPECT_EQ(d->SerialNumberValue(), 0x1A2Bu);
  ASSERT_EQ(reader.DeviceGetReport(report), QX_No_Err);
  EXPECT_EQ(report, value);
}

}  // namespace
}  // namespace cantest
