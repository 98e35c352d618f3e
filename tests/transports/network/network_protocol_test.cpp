// The management protocol against the device emulator on loopback.
#include "transports/network/network_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/byte_string.h"
#include "platform/tcp_server.h"
#include "tests/support/fake_device.h"
#include "tests/support/fake_net_device.h"
#include "tests/support/fake_pinger.h"
#include "tests/transports/network/net_test_util.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/tcp_thread.h"

namespace {

using testsupport::FakeNetDevice;
using testsupport::ScopedFakePinger;
using Kind = FakeNetDevice::RequestKind;

// The device side the requests reach through NetworkRequestHost: the error
// state and the slot table go to a real base device (the interface's names
// are the base device's), the delay window is recorded.
class FakeHost : public NetworkRequestHost {
 public:
  // The remaining answers come from the public fields below: a test sets them before a client call
  // and reads back what the client changed.
  explicit FakeHost(int logId) : logId_(logId), device_(testsupport::MakeFakeDevice({.logId = logId})) {}
  int LogId() const override { return logId_; }
  TQX_Result ErrorCode() const override { return device_->ErrorCode(); }
  std::string ErrorMessage() const { return device_->ErrorMessage(); }
  void SetError(TQX_Result code, const std::string& msg) override { device_->SetError(code, msg); }
  uint8_t RegisterID() const override { return registerId; }
  uint8_t UserID() const override { return userId; }
  TQX_PeerType PeerType() const override { return peer; }
  // The client reads this window before a command and writes the next one after it;
  // CommandPacingAndDelayWindows checks both through delay.
  uint32_t GetDelayNextCmdMs() override { return delay; }
  void SetDelayNextCmdMs(uint32_t ms) override { delay = ms; }
  // Counts instead of sleeping, so a test sees how long the client asked to wait without that time
  // passing: a window of 15 before a command leaves slept at 15.
  void WaitSleep(int ms) override { slept += ms; }
  void SetUserConnected(const std::string& ansi) override { device_->SetUserConnected(ansi); }
  std::string UserConnected() const override { return device_->UserConnected(); }
  // One CONNECT answered "ok" makes this 1, as EveryRequestGoesOutByteForByte expects.
  void ConnectAnswered() override { ++connectAnswered; }
  // What the client sees of the data connection; EveryRequestGoesOutByteForByte sets it before its
  // TRY.
  bool DataConnectionConnected() const override { return dataConnected; }

  // With the fields at their defaults a CONNECT's slot character is a space, as
  // TheSlotCharacterAndTheOldSlot checks. The fields are atomic since a request can run on a
  // TTCPThread, as in AbortEndsARequestThatWaitsForItsReply, while the test thread touches them.
  std::atomic<uint8_t> registerId{255};
  std::atomic<uint8_t> userId{255};
  // A Coldfire peer waits out the delay window before each command; CommandPacingAndDelayWindows
  // switches to ptESP to see the other rule.
  std::atomic<TQX_PeerType> peer{ptColdfire};
  std::atomic<uint32_t> delay{0};
  std::atomic<int> slept{0};
  std::atomic<int> connectAnswered{0};
  std::atomic<bool> dataConnected{false};

 private:
  int logId_;
  std::shared_ptr<testsupport::FakeDevice> device_;
};

// A data server standing in for the device object's: it takes the device's
// data connection and keeps it.
class DataServer {
 public:
  // The handlers are set before start, so the first connection already finds them; port() gives
  // the port taken, which the client puts in its requests' field.
  DataServer() {
    platform::TcpServer::Handlers h;
    h.onConnect = [this](const platform::TcpServer::ConnectionPtr&) { ++connects; };
    // Drains what the device sends on the data connection and drops it; no test looks at that
    // data, only at the connection being there.
    h.onExecute = [](const platform::TcpServer::ConnectionPtr& c) {
      std::string drop;
      c->readAvailable(drop, 50);
    };
    server.setHandlers(h);
    server.start(0, "127.0.0.1");
  }
  uint16_t port() const { return server.port(); }
  platform::TcpServer server;
  std::atomic<int> connects{0};
};

// TheLoginNeverAppearsInALogLineOrAnErrorText sends the same eight bytes, and a command with other
// bytes in their place is answered "no". The length is given because the bytes hold a zero, at
// which a plain C string would end.
FakeNetDevice::Options withLogin(FakeNetDevice::Options o) {
  return o.acceptingLogin(std::string("\x11\x0D\x0A\x00\xA5\x5A\x33\x44", 8));
}

// Also the window of each ConnectReplyTable row whose reply is not meant to come too late.
constexpr uint32_t kGenerousWindowMs = 5000;

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.start());
    // MissingDisconnects() is one registry for all tests, so it is emptied here and again in
    // TearDown; an entry left by one test would otherwise be examined at the next test's CONNECT.
    MissingDisconnects().Clear();
    // The CONNECT reply window is under test in ConnectReplyTable only; the
    // other tests give a loaded machine all the time it needs.
    TQX_NetworkTimings t = client.Timings();
    t.ConnectReplyMs = kGenerousWindowMs;
    client.SetTimings(t);
    // The management requests go to the fake device's port; the data server's port is what the
    // CONNECT, TRY, CMD and DISCONN fields carry.
    client.SetDeviceManagementPort(dev.port());
    client.UseServerPort(data.port());
    // Commands follow a CONNECT, which sets the server address they carry.
    client.SetServerIP("127.0.0.1");
  }
  void TearDown() override {
    // gtest builds the streamed message only when the expectation fails, so front() is never taken
    // on an empty list.
    EXPECT_TRUE(dev.violations().empty()) << dev.violations().front();
    MissingDisconnects().Clear();
  }
  // Needs at least one recorded request; every caller uses it just after a request went out.
  FakeNetDevice::Request last() { return dev.requests().back(); }

  nettest::DeviceLogs logs{"protocol"};
  // ping-> lets a test say which address answers a ping and counts the client's pings, as the ping
  // tests below use it.
  ScopedFakePinger ping;
  FakeNetDevice dev{withLogin(FakeNetDevice::Options::at("127.0.0.5"))};
  DataServer data;
  // Members are built in declaration order: logs before host, which takes its id, and host before
  // client, which is built on it. This order must stay.
  FakeHost host{logs.id()};
  NetworkManagementClient client{host, "127.0.0.5"};
};

TEST_F(ProtocolTest, EveryRequestGoesOutByteForByte) {
  host.registerId = 2;
  ASSERT_TRUE(client.StartData());
  EXPECT_EQ(client.ServerIP(), "127.0.0.1");
  // The field every request of this test carries: the server address bytes, a colon, then the data
  // server's port through WordToBytesBE.
  const std::string field = std::string("\x7F\x00\x00\x01:", 5) + WordToBytesBE(data.port());
  EXPECT_EQ(last().bytes, "CONNECT1" + field + "\r\n");
  EXPECT_EQ(host.connectAnswered.load(), 1);
  // The fake device connects back to the data server after the CONNECT; the address-and-port text
  // is checked only once it has.
  ASSERT_TRUE(dev.waitDataConnected(2));
  EXPECT_EQ(client.ServerIPAndPort(), "127.0.0.1:" + std::to_string(data.port()));

  host.userId = 2;  // the device reported slot 2 on the data connection
  host.dataConnected = true;
  ASSERT_TRUE(client.TestDataConnected());
  EXPECT_EQ(last().bytes, "TRYBABY1" + field + "\r\n");
  EXPECT_EQ(client.TryState(), tryFinished);
  EXPECT_EQ(client.TryErrorCode(), QX_No_Err);

  ASSERT_TRUE(client.SendServerCmd(std::string("\x85\x10", 2)));
  // A CMD frame is the field, a space, then a byte with the command's size and the command: 0x02
  // for the two bytes 85 10 here, 0x04 for the four of the hard-feature read below.
  EXPECT_EQ(last().bytes, "CMD.... " + field + std::string(" \x02\x85\x10", 4));
  EXPECT_TRUE(testsupport::Eventually([&] { return dev.toolsMode(); }));  // set after the reply

  ASSERT_TRUE(client.ReadHardFeature());
  // The literal is split after \x85 because E is a hex digit: "\x85Ei" would read \x85E as one
  // escape, not 85 followed by "Ei".
  EXPECT_EQ(last().bytes, "CMD.... " + field + std::string(" \x04\x85" "Ei\x05", 6));

  ASSERT_TRUE(client.SendServerCmdSetPort(0x0A, true));
  // With a reply wanted the request is "PO" and the port byte; without one, "P " and the byte.
  EXPECT_EQ(last().bytes, "PO\x0A");
  ASSERT_TRUE(client.SendServerCmdSetPort(0x0D, false));  // no reply wanted
  // The request without a reply returns before the device may have recorded it, so the test waits
  // for the sixth request: CONNECT, TRYBABY, two CMDs, PO and this one.
  ASSERT_TRUE(dev.waitForRequests(6));
  EXPECT_EQ(last().bytes, "P \x0D");

  ASSERT_TRUE(client.StopData());
  EXPECT_EQ(last().bytes, "DISCONN1" + field + "\r\n");
  EXPECT_TRUE(client.DeviceDisconnectRequested());
  // The slot is freed on the device's own time, hence the wait.
  EXPECT_TRUE(testsupport::Eventually([&] { return dev.slot(2).holder == FakeNetDevice::Holder::Free; }));
  // After the whole sequence the host's error state is still clear.
  EXPECT_EQ(host.ErrorCode(), QX_No_Err);
}

TEST_F(ProtocolTest, TheSlotCharacterAndTheOldSlot) {
  // setConnectBack(false) keeps the fake device from connecting to the data server; the tests that
  // call it look only at the CONNECT and its reply.
  dev.setConnectBack(false);
  ASSERT_TRUE(client.StartData());
  EXPECT_EQ(last().userChar, ' ');  // no slot asked for
  client.SetOldUserId(4);             // a reopen asks for the slot it held
  host.registerId = 1;
  // A CONNECT with the same ip:port again fails as "already connected", as
  // AlreadyConnectedFailsWithACodeAndOwesADisconnect shows, so the second StartData needs a new
  // port.
  client.UseServerPort(static_cast<uint16_t>(data.port() + 1));  // another registration
  ASSERT_TRUE(client.StartData());
  // The character follows from the old slot and the register id set above; with the defaults it
  // was a space.
  EXPECT_EQ(last().userChar, '3');
}

TEST_F(ProtocolTest, ConnectReplyTable) {
  dev.setConnectBack(false);
  const std::string dev5 = "127.0.0.5:" + std::to_string(dev.port());
  constexpr uint32_t kWindow = 100;  // the protocol's own window
  const struct {
    uint32_t windowMs;
    FakeNetDevice::Reply reply;
    bool ok;
    TQX_Result code;
    std::string message;
  } rows[] = {
      // The 100 ms rule itself: a reply late by a wide margin is not in time,
      // nor one that never ends its line. (An immediate reply is taken in the
      // generous window below: within the real 100 ms it would have to cross
      // loopback TCP on a machine that may be loaded. The slow executable
      // takes it within the real window, with tries to spare.)
      {kGenerousWindowMs, FakeNetDevice::text("ok"), true, QX_No_Err, ""},
      {kWindow, FakeNetDevice::text("ok", 800), false, QX_Err_RequestTimeout, "CONNECT-Request timed out"},
      {kWindow, FakeNetDevice::raw("ok"), false, QX_Err_RequestTimeout, "CONNECT-Request timed out"},
      {kWindow, FakeNetDevice::noReply(), false, QX_Err_RequestTimeout, "CONNECT-Request timed out"},
      // One deadline for the whole reply, also when TCP splits it.
      {kGenerousWindowMs, FakeNetDevice::split("o", 3, "k\r\n"), true, QX_No_Err, ""},
      {kGenerousWindowMs, FakeNetDevice::text("ta"), false, QX_Err_RepeatRequest, "Please repeat CONNECT-Request(ta)"},
      {kGenerousWindowMs, FakeNetDevice::text("fehler"), false, QX_Err_RepeatRequest,
       "Please repeat CONNECT-Request(fehler)"},
      {kGenerousWindowMs, FakeNetDevice::text("xyz"), false, QX_Err_RequestDenied,
       "CONNECT-Request to " + dev5 + " failed: xyz"},
      {kGenerousWindowMs, FakeNetDevice::raw("ab\r\n" + std::string(16, '\0')), false, QX_TooManyUser,
       "CONNECT-Request to " + dev5 + " failed: Too many users. Connected: ---     ---     ---     ---     "},
      {kGenerousWindowMs, FakeNetDevice::close(), false, QX_Err_RequestFailed,
       "CONNECT-Request failed: TCP-connection closed"},
      {kGenerousWindowMs, FakeNetDevice::reset(), false, QX_Err_RequestFailed,
       "Connection reset by peer"},
  };
  // Every row runs on the same client: the window, the port and the error state are set anew per
  // row, and each row scripts the reply its CONNECT gets. The raw reply "ab", a line end and
  // sixteen zero bytes yields QX_TooManyUser with four "---" columns, where
  // TooManyUsersBringsTheSlotTable shows the holders' names.
  int i = 0;
  for (const auto& r : rows) {
    TQX_NetworkTimings t = client.Timings();
    // The window under test for this row: kWindow for the replies that must fail by time,
    // kGenerousWindowMs for the rest.
    t.ConnectReplyMs = r.windowMs;
    client.SetTimings(t);
    // Each row registers anew (a registration of the same ip:port is "sv").
    client.UseServerPort(static_cast<uint16_t>(data.port() + 1 + i));
    // Cleared so a failure left by the previous row cannot pass for this row's code.
    host.SetError(QX_No_Err, "");
    dev.script(Kind::Connect, r.reply);
    EXPECT_EQ(client.StartData(), r.ok) << "row " << i;
    EXPECT_EQ(host.ErrorCode(), r.code) << "row " << i << " " << host.ErrorMessage();
    // A row that succeeds must leave an empty message; a failing row is checked against its
    // message when it gives one.
    if (!r.message.empty() || r.ok) {
      EXPECT_EQ(host.ErrorMessage(), r.message) << "row " << i;
    }
    ++i;
  }
}

TEST_F(ProtocolTest, TooManyUsersBringsTheSlotTable) {
  // Slots 1, 2 and 4 held, slot 3 free: the table reads USB, the holder's address, ---, Serial,
  // each column followed by five spaces.
  dev.occupySlot(1, FakeNetDevice::Holder::Usb);
  dev.occupySlot(2, FakeNetDevice::Holder::Ip, "127.0.0.1", 4000);
  dev.occupySlot(4, FakeNetDevice::Holder::Serial);
  // Register id 2 asks for the slot already held, so the failure names "UserID 2 already in use"
  // before the table.
  host.registerId = 2;
  EXPECT_FALSE(client.StartData());
  EXPECT_EQ(host.ErrorCode(), QX_TooManyUser);
  EXPECT_EQ(host.UserConnected(), "Connected: USB     127.0.0.1     ---     Serial     ");
  EXPECT_EQ(host.ErrorMessage(), "CONNECT-Request to 127.0.0.5:" + std::to_string(dev.port()) +
                                     " failed: UserID 2 already in use. Connected: USB     127.0.0.1     ---     Serial     ");
}

TEST_F(ProtocolTest, AlreadyConnectedFailsWithACodeAndOwesADisconnect) {
  dev.setConnectBack(false);
  ASSERT_TRUE(client.StartData());
  // The refused second registration still leaves a DISCONN owed, as the next expectations check.
  EXPECT_FALSE(client.StartData());  // the same ip:port is registered already
  EXPECT_EQ(host.ErrorCode(), QX_Err_RequestDenied);
  EXPECT_EQ(host.ErrorMessage(), "CONNECT-Request to 127.0.0.5:" + std::to_string(dev.port()) +
                                     " failed: already connected");
  EXPECT_TRUE(client.DeviceDisconnectNeccessary());
  // The DISCONN goes out although no data connection is up; "ok" keeps the
  // failure for the caller.
  ASSERT_TRUE(client.StopData());
  EXPECT_EQ(last().kind, Kind::Disconnect);
  // The DISCONN asks for no slot: its slot character is a space.
  EXPECT_EQ(last().userChar, ' ');
  EXPECT_FALSE(client.DeviceDisconnectNeccessary());
  EXPECT_EQ(host.ErrorCode(), QX_Err_RequestDenied);
  // The fake device frees the slot the first registration held, on its own time.
  EXPECT_TRUE(testsupport::Eventually([&] { return dev.slot(1).holder == FakeNetDevice::Holder::Free; }));
}

TEST_F(ProtocolTest, StopDataSendsNothingWhenNothingIsOwed) {
  EXPECT_TRUE(client.StopData());
  // Nothing owed, nothing registered: StopData succeeds without a single request.
  EXPECT_EQ(dev.requestCount(), 0u);
}

TEST_F(ProtocolTest, DisconnectAndTryReplies) {
  // Marks a DISCONN owed without a registration, so each StopData below sends one and meets the
  // scripted reply.
  client.SetDeviceDisconnectNeccessary(true);
  dev.script(Kind::Disconnect, FakeNetDevice::text("fe1"));
  EXPECT_FALSE(client.StopData());
  EXPECT_EQ(host.ErrorCode(), QX_Err_RepeatRequest);
  EXPECT_EQ(host.ErrorMessage(), "repeat DISCONN-Request(fe1)");
  EXPECT_TRUE(client.DeviceDisconnectNeccessary());  // still owed after a repeat request

  dev.script(Kind::Disconnect, FakeNetDevice::text("no"));
  EXPECT_FALSE(client.StopData());
  EXPECT_EQ(host.ErrorCode(), QX_Err_RequestDenied);
  // rfind at position 0 tests only whether the message begins with this text; the rest of it is
  // not fixed here.
  EXPECT_EQ(host.ErrorMessage().rfind("Request DISCONN 7F0000013A", 0), 0u) << host.ErrorMessage();
  // A "no" ends the obligation: the disconnect is neither requested nor still owed.
  EXPECT_FALSE(client.DeviceDisconnectRequested());
  EXPECT_FALSE(client.DeviceDisconnectNeccessary());

  client.SetDeviceDisconnectNeccessary(true);
  // Owed again, so this StopData goes out and meets a closed connection.
  dev.script(Kind::Disconnect, FakeNetDevice::close());
  EXPECT_FALSE(client.StopData());
  EXPECT_EQ(host.ErrorCode(), QX_Err_RequestFailed);
  EXPECT_EQ(host.ErrorMessage(), "DISCONN-Request failed: TCP connection closed");

  // TRYBABY: the TRY fields only, never the device's error state.
  host.SetError(QX_No_Err, "");
  client.SetDeviceDisconnectNeccessary(true);
  EXPECT_FALSE(client.TestDataConnected());  // not registered: "no"
  EXPECT_EQ(client.TryState(), tryFinished);
  EXPECT_FALSE(client.TryResult());
  EXPECT_EQ(client.TryErrorCode(), QX_Err_RequestDenied);
  // A denied TRY drops the owed DISCONN too.
  EXPECT_FALSE(client.DeviceDisconnectNeccessary());
  // "fe" asks for a repeat, and again only the TRY fields change: the host's error stays clear.
  dev.script(Kind::Try, FakeNetDevice::text("fe"));
  EXPECT_FALSE(client.TestDataConnected());
  EXPECT_EQ(client.TryErrorCode(), QX_Err_RepeatRequest);
  EXPECT_EQ(client.TryErrorMessage(), "repeat TRYBABY-Request(fe)");
  EXPECT_EQ(host.ErrorCode(), QX_No_Err);
}

TEST_F(ProtocolTest, TryIsNotSentToADeviceThatDoesNotAnswerPing) {
  // The device does not answer the ping, so TestDataConnected stops before any request: the error
  // is in the TRY fields and the fake device records nothing.
  ping->setAnswering("127.0.0.5", false);
  EXPECT_FALSE(client.TestDataConnected());
  EXPECT_EQ(client.TryErrorCode(), QX_Err_PingFailed);
  EXPECT_EQ(client.TryErrorMessage(), "No connection to 127.0.0.5:" + std::to_string(dev.port()));
  EXPECT_EQ(client.TryState(), tryFinished);
  EXPECT_EQ(client.PingError(), "");  // the background path stores no ping text
  EXPECT_EQ(dev.requestCount(), 0u);
}

TEST_F(ProtocolTest, CmdReplies) {
  const std::string cmd("\x85\x10", 2);
  // Here "ta" is a refusal, QX_Err_RequestDenied, while a CONNECT answered "ta" is asked to repeat
  // (ConnectReplyTable); "bu" and "fe1" both count as busy.
  const struct {
    FakeNetDevice::Reply reply;
    bool ok;
    TQX_Result code;
    std::string message;
  } rows[] = {
      {FakeNetDevice::text("ok"), true, QX_No_Err, ""},
      {FakeNetDevice::text("bu"), false, QX_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD"},
      {FakeNetDevice::text("fe1"), false, QX_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD"},
      {FakeNetDevice::text("ta"), false, QX_Err_RequestDenied, "Request CMD.... 7F0000013A"},
      {FakeNetDevice::close(), false, QX_Err_RequestFailed, "Command (8510) failed: TCP connection closed"},
  };
  // Each row's reply goes to its CMD; none of them, not even a closed connection, leaves
  // PingNeeded set, unlike a CMD with no reply at all (AnUnansweredCmdMakesTheNextOnePingFirst).
  int i = 0;
  for (const auto& r : rows) {
    dev.script(Kind::Cmd, r.reply);
    EXPECT_EQ(client.SendServerCmd(cmd), r.ok) << i;
    EXPECT_EQ(host.ErrorCode(), r.code) << i;
    // Only the start of the message is fixed: what follows "Request CMD.... 7F0000013A" varies
    // with the port.
    EXPECT_EQ(host.ErrorMessage().substr(0, r.message.size()), r.message) << i << " " << host.ErrorMessage();
    EXPECT_FALSE(client.PingNeeded()) << i;
    ++i;
  }
}

TEST_F(ProtocolTest, ACommandLongerThan255BytesIsRefusedBeforeAnyConnection) {
  std::atomic<int> accepted{0};
  // A listener that only counts the connections it accepts, on the device's address; pointing the
  // client at it shows whether the too-long command opened a connection.
  platform::TcpServer counter(platform::TcpServer::Handlers{
      [&](const platform::SocketAddress&) {
        ++accepted;
        return true;
      },
      nullptr, nullptr, nullptr});
  ASSERT_TRUE(counter.start(0, "127.0.0.5").ok());
  client.SetDeviceManagementPort(counter.port());
  // 256 bytes is refused with QX_Err_BadFormat before the ping and before any connection.
  EXPECT_FALSE(client.SendServerCmd(std::string(256, '\x01')));
  EXPECT_EQ(host.ErrorCode(), QX_Err_BadFormat);
  EXPECT_EQ(host.ErrorMessage(), "CMD too long (256)");
  EXPECT_EQ(ping->totalCalls(), 0);
  // Gives a connection, had one been opened, time to be accepted before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(accepted.load(), 0);
  // 255 bytes is the longest command there is.
  client.SetDeviceManagementPort(dev.port());
  EXPECT_TRUE(client.SendServerCmd(std::string(255, '\x01')));
  EXPECT_EQ(last().command.size(), 255u);
}

TEST_F(ProtocolTest, AnUnansweredCmdMakesTheNextOnePingFirst) {
  TQX_NetworkTimings t = client.Timings();
  t.ReplyTimeoutMs = 300;  // the reply time-out is a setting; its default is kept below
  client.SetTimings(t);
  // The process default stays 10000 ms; only this client's copy was shortened.
  EXPECT_EQ(NetworkDefaultTimings().ReplyTimeoutMs, 10000u);

  dev.script(Kind::Cmd, FakeNetDevice::noReply());
  EXPECT_FALSE(client.SendServerCmd(std::string("\x85\x10", 2)));
  EXPECT_EQ(host.ErrorCode(), QX_Err_RequestTimeout);
  // The message holds "Request CMD.... ", the field in hex, then the size byte and the command in
  // hex, "028510", and the ping note.
  EXPECT_EQ(host.ErrorMessage(), "Request CMD.... 7F0000013A" + StringToHex(WordToBytesBE(client.ServerPort())) +
                                     " 028510 timed out -> PingNeeded");
  EXPECT_TRUE(client.PingNeeded());
  // A lost reply only marks the ping as needed; the ping comes with the next command.
  EXPECT_EQ(ping->totalCalls(), 0);

  ping->setAnswering("127.0.0.5", false);
  // A failed ping keeps the command from going: the request count is unchanged, the code is
  // QX_Err_ConnectFailed, and the pinger's text is kept in PingError.
  const size_t before = dev.requestCount();
  EXPECT_FALSE(client.SendServerCmd(std::string("\x85\x10", 2)));
  EXPECT_EQ(ping->calls("127.0.0.5"), 1);
  EXPECT_EQ(host.ErrorCode(), QX_Err_ConnectFailed);
  EXPECT_EQ(host.ErrorMessage(), "No connection to network device 127.0.0.5: The request timed out.");
  EXPECT_EQ(client.PingError(), "The request timed out.");
  EXPECT_EQ(dev.requestCount(), before);

  ping->setAnswering("127.0.0.5", true);
  // With the ping answered the command goes and the mark is cleared; that is the second ping in
  // all.
  EXPECT_TRUE(client.SendServerCmd(std::string("\x85\x10", 2)));
  EXPECT_FALSE(client.PingNeeded());
  EXPECT_EQ(ping->calls("127.0.0.5"), 2);
}

TEST_F(ProtocolTest, NoListenerMeansNoConnectionToTheDevice) {
  NetworkManagementClient nobody(host, "127.0.0.6", data.port() == 1 ? 2 : 1);
  EXPECT_FALSE(nobody.StartData());
  EXPECT_EQ(host.ErrorCode(), QX_Err_ConnectFailed);
  EXPECT_EQ(host.ErrorMessage(), "No connection to network device");
  // A CMD names its command in hex in the message, "01" for the one byte sent.
  EXPECT_FALSE(nobody.SendServerCmd("\x01"));
  EXPECT_EQ(host.ErrorCode(), QX_Err_ConnectFailed);
  EXPECT_EQ(host.ErrorMessage(), "Command (01) failed: No connection to network device");
  // The failed connection marks a ping needed, as a lost reply does.
  EXPECT_TRUE(nobody.PingNeeded());
  // The socket error reaches the log in this form.
  EXPECT_NE(logs.text(0).find("NetworkDevice.SocketError=10061 -> No connection to network device"),
            std::string::npos);
}

TEST_F(ProtocolTest, ACmdDuringABlockTransferIsRefusedAndTheTransferKept) {
  // A connection of its own to the device stands for a block transfer in progress.
  auto transfer = std::make_shared<platform::TcpClient>();
  ASSERT_TRUE(transfer->connect("127.0.0.5", dev.port()).ok());
  client.SetBlockTransferClient(transfer);
  const size_t before = dev.requestCount();
  // Refused as a running request: nothing is sent, the transfer's connection is left open, and no
  // ping is marked.
  EXPECT_FALSE(client.SendServerCmd(std::string("\x85\x10", 2)));
  EXPECT_EQ(host.ErrorCode(), QX_Err_RepeatRequest);
  EXPECT_EQ(host.ErrorMessage(), "Previous Request is running");
  EXPECT_FALSE(client.PingNeeded());
  EXPECT_TRUE(transfer->connected());
  EXPECT_EQ(dev.requestCount(), before);
  // With no transfer the same command goes.
  client.SetBlockTransferClient(nullptr);
  EXPECT_TRUE(client.SendServerCmd(std::string("\x85\x10", 2)));
}

TEST_F(ProtocolTest, CommandPacingAndDelayWindows) {
  host.delay = 15;
  ASSERT_TRUE(client.SendServerCmd(std::string("\x85#", 2)));
  // The client waits the window set before the command, 15 ms here, through WaitSleep.
  EXPECT_EQ(host.slept.load(), 15);
  EXPECT_EQ(host.delay.load(), 20u);  // FRAM access
  ASSERT_TRUE(client.SendServerCmd(std::string("\x85%", 2)));
  EXPECT_EQ(host.delay.load(), 30u);  // NVS access
  host.peer = ptESP;
  host.delay = 1;  // an ESP peer does not wait out the last millisecond
  host.slept = 0;
  ASSERT_TRUE(client.SendServerCmd(std::string("\x85\x10", 2)));
  // With an ESP peer and a window of 1 ms nothing is slept, and 85 10 leaves no window for the
  // next command.
  EXPECT_EQ(host.slept.load(), 0);
  EXPECT_EQ(host.delay.load(), 0u);
}

TEST_F(ProtocolTest, OwedDisconnectsAreSettledForTheirOwnDeviceAndSlotOnly) {
  // 0x0FA0 is 4000, the port the owed entry for this device and slot names, held by the client's
  // own server address.
  dev.occupySlot(2, FakeNetDevice::Holder::Ip, "127.0.0.1", 0x0FA0);
  MissingDisconnects().Add("127.0.0.5", 255, 0x0FA2);  // slot unknown: not slot 2
  MissingDisconnects().Add("127.0.0.7", 2, 0x0FA3);    // another device
  MissingDisconnects().Add("127.0.0.5", 2, 0x0FA0);
  MissingDisconnects().Add("127.0.0.5", 1, 0x0FA1);
  host.registerId = 2;
  // At the CONNECT the client goes through the owed entries: the one for this device and slot 2
  // becomes its own owed DISCONN and leaves the list; the other three stay in their order.
  EXPECT_FALSE(client.StartData());
  EXPECT_EQ(host.ErrorCode(), QX_TooManyUser);
  EXPECT_TRUE(client.DeviceDisconnectNeccessary());
  // An entry reads "UserID=", the slot, "Port=" and the port in four hex digits: slot 255 with
  // 0x0FA2 gives "UserID=255Port=0FA2".
  EXPECT_EQ(client.DeviceDisconnectString(), "UserID=2Port=0FA0");
  std::vector<std::string> left;
  for (const auto& item : MissingDisconnects().Items()) left.push_back(item.DeviceIP + " " + item.Entry);
  EXPECT_EQ(left, (std::vector<std::string>{"127.0.0.5 UserID=255Port=0FA2", "127.0.0.7 UserID=2Port=0FA3",
                                            "127.0.0.5 UserID=1Port=0FA1"}));

  ASSERT_TRUE(client.StopData());  // settles with the owed port, once
  EXPECT_EQ(last().kind, Kind::Disconnect);
  // The DISCONN carries the owed port, not the data server's.
  EXPECT_EQ(last().serverPort, 0x0FA0);
  EXPECT_EQ(client.DeviceDisconnectString(), "");
  EXPECT_TRUE(testsupport::Eventually([&] { return dev.slot(2).holder == FakeNetDevice::Holder::Free; }));
  // With slot 2 free the registration now goes.
  EXPECT_TRUE(client.StartData());
}

TEST_F(ProtocolTest, AnOwedEntryIsNotSettledWhenTheSlotHoldsSomebodyElse) {
  // The same owed entry as above, but slot 2 is held by another address.
  dev.occupySlot(2, FakeNetDevice::Holder::Ip, "127.0.0.99", 0x0FA0);
  MissingDisconnects().Add("127.0.0.5", 2, 0x0FA0);
  host.registerId = 2;
  EXPECT_FALSE(client.StartData());
  EXPECT_FALSE(client.DeviceDisconnectNeccessary());
  EXPECT_TRUE(MissingDisconnects().Empty());  // examined and taken, but not ours to end
}

TEST_F(ProtocolTest, TheLoginNeverAppearsInALogLineOrAnErrorText) {
  const std::string login("\x11\x0D\x0A\x00\xA5\x5A\x33\x44", 8);
  const std::string cmd = std::string("\x85\x12", 2) + login;
  std::vector<std::string> texts;
  ASSERT_TRUE(client.SendServerCmd(cmd));  // the device checks the string
  EXPECT_EQ(last().command, cmd);
  // Short from here, for the command left without a reply; a reply later
  // than this on a loaded machine fails its command just the same.
  TQX_NetworkTimings t = client.Timings();
  t.ReplyTimeoutMs = 200;
  client.SetTimings(t);
  // Each of the three replies fails the command: an unknown "xx", none within 200 ms, a closed
  // connection.
  for (const auto& reply : {FakeNetDevice::text("xx"), FakeNetDevice::noReply(), FakeNetDevice::close()}) {
    dev.script(Kind::Cmd, reply);
    EXPECT_FALSE(client.SendServerCmd(cmd));
    texts.push_back(host.ErrorMessage());
    // Cleared after each, so the next command goes straight out rather than through the ping first
    // after the unanswered one.
    client.SetPingNeeded(false);
  }
  EXPECT_FALSE(client.SendServerCmd(cmd.substr(0, 2) + std::string(8, '\x77')));  // wrong login: "no"
  texts.push_back(host.ErrorMessage());
  // No one listens on that port, so the last command fails at the connection.
  client.SetDeviceManagementPort(data.port() == 1 ? 2 : 1);  // nobody listens
  EXPECT_FALSE(client.SendServerCmd(cmd));
  texts.push_back(host.ErrorMessage());
  // The whole log text is checked too, not only the error messages.
  texts.push_back(logs.all());

  // Three forms must appear nowhere: the login's full hex, the eight hex digits of its bytes 2 to
  // 5 (hex.substr(4, 8)), and its raw last four bytes.
  const std::string hex = AnsiToHex(login);
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(hex), std::string::npos) << text;
    EXPECT_EQ(text.find(hex.substr(4, 8)), std::string::npos) << text;
    EXPECT_EQ(text.find(login.substr(4)), std::string::npos) << text;
  }
  // The first message still shows the command byte in hex, with the login replaced by "<hidden>".
  EXPECT_NE(texts[0].find("8512<hidden>"), std::string::npos) << texts[0];
}

TEST_F(ProtocolTest, AbortEndsARequestThatWaitsForItsReply) {
  // A TRY waits up to the full 10 s reply time-out; the owner going away
  // must not wait that long.
  dev.script(Kind::Try, FakeNetDevice::noReply());
  const auto start = std::chrono::steady_clock::now();
  // The TRY runs on its own thread, since the test thread must abort it while it waits.
  TTCPThread t(logs.id(), [&] { return client.TestDataConnected(); }, "");
  // The abort comes only once the fake device has the TRY, so it ends a request that is waiting
  // for its reply.
  ASSERT_TRUE(dev.waitForRequests(1));
  client.AbortRequests();
  t.Join();
  // Well under the reply time-out: 5 s against the default 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(t.Result());
  EXPECT_EQ(client.TryState(), tryFinished);
  EXPECT_EQ(client.TryErrorCode(), QX_Err_RequestFailed);
  // After the abort, requests are refused without reaching the device: the count stays at the one
  // TRY.
  EXPECT_FALSE(client.StartData());  // refused until resumed
  EXPECT_EQ(dev.requestCount(), 1u);
  client.ResumeRequests();
  // Resumed; without the connect-back only the CONNECT's reply decides.
  dev.setConnectBack(false);
  EXPECT_TRUE(client.StartData());
}

TEST(NetworkSettings, ProcessWideDefaultsAndPerDeviceValues) {
  FakeHost host(-1);
  EXPECT_EQ(NetworkDefaultManagementPort(), kDefaultManagementPort);
  NetworkManagementClient a(host, "127.0.0.5");
  // a is built under the default port 1024, which it keeps after the default changes below.
  EXPECT_EQ(a.DeviceIPAndPort(), "127.0.0.5:1024");
  SetNetworkDefaultManagementPort(5000);
  TQX_NetworkTimings t;
  t.ReplyTimeoutMs = 1234;
  // Process-wide: b, built after these calls, takes port 5000 and the 1234 ms reply time-out.
  SetNetworkDefaultTimings(t);
  NetworkManagementClient b(host, "127.0.0.5");
  EXPECT_EQ(b.DeviceIPAndPort(), "127.0.0.5:5000");
  EXPECT_EQ(b.Timings().ReplyTimeoutMs, 1234u);
  // A per-device port changes b alone.
  b.SetDeviceManagementPort(6000);
  EXPECT_EQ(b.DeviceIPAndPort(), "127.0.0.5:6000");
  EXPECT_EQ(a.DeviceIPAndPort(), "127.0.0.5:1024");
  // The defaults are put back, since other tests rely on them, such as the 10000 ms reply
  // time-out; a port of 0 reads back as 1024.
  SetNetworkDefaultManagementPort(0);
  SetNetworkDefaultTimings(TQX_NetworkTimings{});
  EXPECT_EQ(NetworkDefaultManagementPort(), 1024);
  const TQX_NetworkTimings d = NetworkDefaultTimings();
  EXPECT_EQ(d.ConnectReplyMs, 100u);
  EXPECT_EQ(d.ReplyTimeoutMs, 10000u);
  EXPECT_EQ(d.PingTimeoutMs, 1500u);
}

}  // namespace
