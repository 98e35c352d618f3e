// The device emulator itself, and the pieces of the network transport
// working together against it: management requests, the data connection
// back to a data server, and the stream decoder behind that server.
#include "tests/support/fake_net_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/byte_string.h"
#include "core/frames/esp_frame.h"
#include "platform/tcp_server.h"
#include "tests/support/fake_pinger.h"
#include "tests/transports/network/net_test_util.h"
#include "transports/network/icmp_ping.h"
#include "transports/network/network_protocol.h"
#include "transports/network/network_stream.h"
#include "transports/network/network_wire.h"
#include "transports/network/tcp_thread.h"

namespace {

using testsupport::FakeNetDevice;
using Kind = FakeNetDevice::RequestKind;

std::string exchange(uint16_t port, const std::string& request, size_t replyBytes = 4) {
  platform::TcpClient c;
  if (!c.connect("127.0.0.5", port).ok()) return "no connection";
  c.write(request);
  std::string reply;
  c.readExactly(reply, replyBytes, 1000);
  return reply;
}

TEST(FakeNetDevice, RequestsAreTakenByteForByteNotByLine) {
  FakeNetDevice dev(FakeNetDevice::Options::at("127.0.0.5"));
  ASSERT_TRUE(dev.start());
  dev.setConnectBack(false);
  // The server field holds CR LF bytes: 127.13.10.1, port $0D0A.
  const std::string field = ServerAddressField(std::string("\x7F\x0D\x0A\x01", 4), 0x0D0A);
  EXPECT_EQ(exchange(dev.port(), BuildRequest(kRequestConnect, '0', field).Bytes), "ok\r\n");
  EXPECT_EQ(exchange(dev.port(), BuildRequest(kRequestConnect, ' ', "").Bytes), "ok\r\n");  // 10 bytes
  TNetworkRequest cmd;
  BuildCmdRequest(std::string("\x0D\x0A\x85\x10", 4), field, cmd);
  EXPECT_EQ(exchange(dev.port(), cmd.Bytes), "ok\r\n");
  ASSERT_TRUE(dev.waitForRequests(3));
  const auto r = dev.requests();
  EXPECT_EQ(r[0].serverIP, "127.13.10.1");
  EXPECT_EQ(r[0].serverPort, 0x0D0A);
  EXPECT_EQ(r[0].userChar, '0');
  EXPECT_EQ(dev.slot(1).holder, FakeNetDevice::Holder::Ip);
  EXPECT_EQ(r[1].bytes.size(), 10u);
  EXPECT_EQ(r[2].command, std::string("\x0D\x0A\x85\x10", 4));
  EXPECT_TRUE(dev.violations().empty()) << dev.violations().front();

  EXPECT_EQ(exchange(dev.port(), "HELLO\r\n"), "");
  EXPECT_FALSE(dev.violations().empty());
}

TEST(FakeNetDevice, BlockTransferAndRefusals) {
  FakeNetDevice dev(FakeNetDevice::Options::at("127.0.0.5"));
  ASSERT_TRUE(dev.start());
  platform::TcpClient c;
  ASSERT_TRUE(c.connect("127.0.0.5", dev.port()).ok());
  ASSERT_TRUE(c.write(BuildBlockRequest(3000, 0, true, ServerAddressField(std::string("\x7F\0\0\x01", 4), 50000)).Bytes).ok());
  std::string line;
  ASSERT_TRUE(c.readLine(line, 1000).ok());
  EXPECT_EQ(line, "ok");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.write(std::string(1000, static_cast<char>('a' + i))).ok());
  ASSERT_TRUE(c.readLine(line, 2000).ok());
  EXPECT_EQ(line, "ok");
  c.disconnect();
  ASSERT_TRUE(dev.waitForRequests(1));
  const auto r = dev.requests()[0];
  EXPECT_EQ(r.kind, Kind::Block);
  EXPECT_TRUE(r.crypted);
  EXPECT_EQ(r.blockLength, 3000u);
  EXPECT_EQ(r.blockData, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
  size_t total = 0;
  for (size_t n : r.blockChunks) total += n;
  EXPECT_EQ(total, 3000u);

  dev.script(Kind::Block, FakeNetDevice::text("fe"));
  EXPECT_EQ(exchange(dev.port(), BuildBlockRequest(10, 0, false, ServerAddressField(std::string("\x7F\0\0\x01", 4), 1)).Bytes),
            "fe\r\n");
  EXPECT_TRUE(dev.violations().empty());
}

// What the network device will be: the management client, a data server
// that takes only the device's own address, and the decoder behind it.
class Link : public NetworkRequestHost, public NetworkStreamTarget {
 public:
  // The CONNECT reply window is not under test here: a loaded machine gets
  // all the time it needs.
  static TQX_NetworkTimings generousTimings() {
    TQX_NetworkTimings t;
    t.ConnectReplyMs = 5000;
    return t;
  }

  Link(int logId, const std::string& deviceIP, uint16_t port)
      : logId_(logId),
        receive_(std::make_unique<TCircularBuffer>(logId, nullptr, true)),
        tools_(std::make_unique<TCircularBuffer>(logId, nullptr, true)),
        client(*this, deviceIP, port, generousTimings()),
        decoder(*this) {
    platform::TcpServer::Handlers h;
    uint32_t device = IPStrToAddr(deviceIP);
    h.acceptPeer = [device, this](const platform::SocketAddress& peer) {
      if (peer.ip != device) ++refused;
      return peer.ip == device;
    };
    h.onConnect = [this](const platform::TcpServer::ConnectionPtr& c) {
      decoder.StartConnection();
      std::lock_guard<std::mutex> l(m_);
      data_ = c;
    };
    h.onExecute = [this](const platform::TcpServer::ConnectionPtr& c) {
      std::string chunk;
      if (c->readAvailable(chunk, 100).ok()) decoder.Feed(chunk);
    };
    h.onDisconnect = [this](const platform::TcpServer::ConnectionPtr& c) {
      std::lock_guard<std::mutex> l(m_);
      if (data_ == c) data_.reset();
    };
    server.setHandlers(h);
    server.start(0, "127.0.0.1");
    client.UseServerPort(server.port());
  }
  ~Link() override {
    client.AbortRequests();
    server.stop();  // no handler can start a request thread after this
    hardFeatureThread.reset();
  }

  // NetworkRequestHost
  int LogId() const override { return logId_; }
  TQX_Result ErrorCode() const override {
    std::lock_guard<std::mutex> l(m_);
    return code_;
  }
  void SetError(TQX_Result code, const std::string&) override {
    std::lock_guard<std::mutex> l(m_);
    code_ = code;
  }
  uint8_t RegisterID() const override { return 255; }
  uint8_t UserID() const override { return userId; }
  TQX_PeerType PeerType() const override { return peer; }
  uint32_t GetDelayNextCmdMs() override { return 0; }
  void SetDelayNextCmdMs(uint32_t) override {}
  void WaitSleep(int) override {}
  void SetUserConnected(const std::string&) override {}
  std::string UserConnected() const override { return {}; }
  void ConnectAnswered() override {}
  bool DataConnectionConnected() const override {
    std::lock_guard<std::mutex> l(m_);
    return data_ && data_->connected();
  }
  // NetworkStreamTarget
  TCircularBuffer& ReceiveBuffer() override { return *receive_; }
  TCircularBuffer& ToolsBuffer() override { return *tools_; }
  void SetPeerType(TQX_PeerType p) override { peer = p; }
  void SetCFUserID(uint8_t s) override { userId = s; }
  void SetCFBufferAmount(uint32_t) override {}
  uint32_t PeerRepeatAddr() const override { return repeat; }
  void SetPeerRepeatAddr(uint32_t a) override { repeat = a; }
  void SetHardFeature32(uint32_t v) override { hardFeature = v; }
  int FirmwareVersionNumber() const override { return 120; }
  bool Opt7019() const override { return false; }
  TQX_DeviceStartState DeviceStartState() const override { return ds_WarmStart; }
  bool LowLevelLog() const override { return false; }
  void CheckTimeStampBytes(const std::string&) override {}
  void SaveBinaryData(const std::string&) override {}
  void DataDelivered() override {}
  void RequestHardFeature() override {
    hardFeatureThread = std::make_unique<TTCPThread>(logId_, [this] { return client.ReadHardFeature(); },
                                                     "(ReadHardFeature)");
  }

  std::string received() {
    receive_->BufferCleared();
    return receive_->ReadAnsiString(receive_->Amount());
  }

  std::atomic<TQX_PeerType> peer{ptUnknown};
  std::atomic<uint8_t> userId{255};
  std::atomic<uint32_t> repeat{0};
  std::atomic<uint32_t> hardFeature{0};
  std::atomic<int> refused{0};

 private:
  int logId_;
  mutable std::mutex m_;
  TQX_Result code_ = QX_No_Err;
  platform::TcpServer::ConnectionPtr data_;
  std::unique_ptr<TCircularBuffer> receive_, tools_;

 public:
  NetworkManagementClient client;
  NetworkStreamDecoder decoder;
  std::unique_ptr<TTCPThread> hardFeatureThread;
  platform::TcpServer server;
};

TEST(NetworkLink, ColdFireDeviceStreamsThroughTheDataConnection) {
  testsupport::ScopedFakePinger ping;
  nettest::DeviceLogs logs("link_cf");
  auto options = FakeNetDevice::Options::at("127.0.0.5");
  options.releaseOnDataClose = true;
  FakeNetDevice dev(options);
  ASSERT_TRUE(dev.start());
  Link link(logs.id(), "127.0.0.5", dev.port());

  ASSERT_TRUE(link.client.StartData());
  ASSERT_TRUE(dev.waitDataConnected(1));
  ASSERT_TRUE(testsupport::Eventually([&] { return link.peer == ptColdfire && link.DataConnectionConnected(); }));
  EXPECT_TRUE(testsupport::Eventually([&] { return link.userId.load() == 1; }));

  ASSERT_TRUE(dev.sendReports(1, testsupport::LegacyFrames({testsupport::LegacyReport(0x1234, "ab")})));
  ASSERT_TRUE(testsupport::Eventually([&] { return link.ReceiveBuffer().Amount() > 0; }));
  EXPECT_EQ(link.received(), testsupport::LegacyFrames({testsupport::LegacyReport(0x1234, "ab")}));

  // A stream command: data is dropped until the device's notice.
  link.decoder.SetIgnoreDataUntilStreamInterrupted(true);
  ASSERT_TRUE(link.client.SendServerCmd("\x80"));
  link.decoder.ClearReceiveRingAfterStreamCommand();
  ASSERT_TRUE(testsupport::Eventually([&] { return !link.decoder.IgnoreDataUntilStreamInterrupted(); }));
  ASSERT_TRUE(dev.sendReports(1, "after"));
  ASSERT_TRUE(testsupport::Eventually([&] { return link.ReceiveBuffer().Amount() == 5; }));
  EXPECT_EQ(link.received(), "after");

  // A peer from another address never reaches the decoder.
  platform::TcpClient stranger;
  stranger.setSourceAddress("127.0.0.66");
  ASSERT_TRUE(stranger.connect("127.0.0.1", link.server.port()).ok());
  stranger.write(testsupport::CdcBlock(256, "forged").bytes());
  EXPECT_TRUE(testsupport::Eventually([&] { return link.refused.load() == 1; }));
  ASSERT_TRUE(link.client.StopData());
  EXPECT_TRUE(testsupport::Eventually([&] { return !link.DataConnectionConnected(); }));
  EXPECT_EQ(link.received(), "");
  EXPECT_TRUE(dev.violations().empty());
}

TEST(NetworkLink, EspDeviceAnswersTheHardFeatureRequest) {
  testsupport::ScopedFakePinger ping;
  nettest::DeviceLogs logs("link_esp");
  auto options = FakeNetDevice::Options::at("127.0.0.6", FakeNetDevice::Kind::ESP);
  options.hardFeature = 0x00C0FFEE;
  FakeNetDevice dev(options);
  ASSERT_TRUE(dev.start());
  Link link(logs.id(), "127.0.0.6", dev.port());
  ASSERT_TRUE(link.client.StartData());
  ASSERT_TRUE(testsupport::Eventually([&] { return link.hardFeature.load() == 0x00C0FFEEu; }));
  EXPECT_EQ(link.peer.load(), ptESP);
  EXPECT_FALSE(link.decoder.ReadHardFeatureRequested());
  link.received();  // the version report it sent when its data connection was made
  ASSERT_TRUE(dev.sendFrame(1, testsupport::EspDataFrame(0x06, {1.0})));
  ASSERT_TRUE(testsupport::Eventually([&] { return link.ReceiveBuffer().Amount() == 24; }));
  const auto r = dev.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].command, kReadHardFeatureCmd);
  EXPECT_TRUE(dev.violations().empty());
}

// An ESP device at 127.0.0.6 with its data connection up and its
// hardware-feature word answered.
class EspLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(started);
    ASSERT_TRUE(link.client.StartData());
    ASSERT_TRUE(testsupport::Eventually([&] { return link.peer.load() == ptESP && link.hardFeature.load() != 0; }));
    ASSERT_TRUE(testsupport::Eventually([&] { return !link.decoder.ReadHardFeatureRequested(); }));
    link.received();
  }
  void TearDown() override { EXPECT_TRUE(dev.violations().empty()); }
  // Each read in a window of its own (as below firmware 109): sent once the
  // rule lets it, the marker after it; then every window closed.
  void readEachInItsWindow(const std::vector<uint8_t>& keys) {
    TStoreAnswers& order = link.decoder.StoreAnswers();
    for (uint8_t k : keys) {
      const std::string read = testsupport::EspStoreReadCommand('i', k);
      ASSERT_TRUE(testsupport::Eventually([&] {
        return order.Claim(read, TStoreAnswers::Sender::Caller, true, false) == TStoreAnswers::Gate::SendThenMarker;
      }));
      ASSERT_TRUE(link.client.SendServerCmd(read));
      order.Claim(TStoreAnswers::kMarker, TStoreAnswers::Sender::Marker, false, false);
      ASSERT_TRUE(link.client.SendServerCmd(TStoreAnswers::kMarker));
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return !order.WindowOpen() && order.VersionsOwed() == 0; }));
  }
  static FakeNetDevice::Options options() {
    auto o = FakeNetDevice::Options::at("127.0.0.6", FakeNetDevice::Kind::ESP);
    o.hardFeature = 0x47;
    return o;
  }
  testsupport::ScopedFakePinger ping;
  nettest::DeviceLogs logs{"esp_link"};
  FakeNetDevice dev{options()};
  const bool started = dev.start();  // before the link, which takes its port
  Link link{logs.id(), "127.0.0.6", dev.port()};
};

// Requests are served on threads of their own; whatever several of them send
// at once reaches the host in the order of the device's stream, as from a
// real device (a frame placed first but written second would make the host
// take answers out of order).
TEST_F(EspLink, FramesSentFromSeveralThreadsArriveInStreamOrder) {
  constexpr int kThreads = 4, kFrames = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([this, t] {
      for (int i = 0; i < kFrames; ++i) dev.sendFrame(1, testsupport::EspDataFrame(0x06, {t * 1000.0 + i}));
    });
  for (auto& t : senders) t.join();
  constexpr size_t kFrameBytes = 24;
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return link.ReceiveBuffer().Amount() == kThreads * kFrames * kFrameBytes; }));
  const std::string bytes = link.received();
  uint32_t expected = 0;
  for (size_t p = 0; p < bytes.size(); p += kFrameBytes) {
    TESPFrame f;
    ASSERT_TRUE(ESPFrameFromAnsi(f, bytes.substr(p, kFrameBytes), false));
    if (p > 0) {
      ASSERT_EQ(ESPFrameBufferPtr(f), expected) << "frame " << p / kFrameBytes;
    }
    expected = ESPFrameNextBufferPtr(f);
  }
}

// The program sends its next command once it has read the "ok" of the one
// before; however long the device takes over an answer, the answers come in
// the order of their commands: a store read's answer comes before the
// version report that answers the version command sent after it (the host
// takes answers by that order, core/store_answers.h), and each read gets its
// own.
TEST_F(EspLink, AnswersComeInTheOrderOfTheirCommands) {
  const std::vector<uint8_t> keys = {6, 7, 8, 9};
  for (uint8_t k : keys) dev.setStoreInt(k, 0x100u + k);
  dev.setAnswerDelayMs(200);
  readEachInItsWindow(keys);
  TStoreAnswers& order = link.decoder.StoreAnswers();
  for (uint8_t k : keys) {
    std::string answer;
    EXPECT_TRUE(order.Take('i', k, answer, logs.id(), "Test")) << "key " << int(k);
    EXPECT_EQ(answer, std::string({static_cast<char>(k), '\x01', '\0', '\0'})) << "key " << int(k);
  }
}

// The device is slow over one answer (a store answer, or the version report
// that answers the marker): it comes late, and the answers to the commands
// after it come after it, so each read still gets its own key's answer in
// its window.
TEST_F(EspLink, ALateAnswerHoldsTheAnswersAfterIt) {
  for (const bool report : {false, true}) {
    SCOPED_TRACE(report ? "a late version report" : "a late store answer");
    for (uint8_t k = 6; k <= 8; ++k) dev.setStoreInt(k, 0x200u + k);
    if (report)
      dev.setVersionReportFate(testsupport::EspStore::Fate::Late, 250);
    else
      dev.setNextAnswerFate('i', 6, testsupport::EspStore::Fate::Late, 250);
    readEachInItsWindow({6, 7, 8});
    TStoreAnswers& order = link.decoder.StoreAnswers();
    for (uint8_t k = 6; k <= 8; ++k) {
      std::string answer;
      EXPECT_TRUE(order.Take('i', k, answer, logs.id(), "Test")) << "key " << int(k);
      EXPECT_EQ(answer, testsupport::EspStoreIntegerBytes(0x200u + k)) << "key " << int(k);
    }
  }
}

}  // namespace
