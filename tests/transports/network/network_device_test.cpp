// The network device against the emulator: open and close in both modes,
// the login, the data server's port, the forced close, owed disconnects and
// the commands.
#include "transports/network/network_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/tcp_client.h"
#include "tests/support/frame_builders.h"
#include "tests/support/taken_port.h"
#include "tests/transports/network/net_device_fixture.h"

namespace {

using testsupport::Eventually;
using nettest::FakeNetDevice;
using nettest::RequestLog;
using Strings = std::vector<std::string>;
using Kind = FakeNetDevice::RequestKind;

const std::string kLogin("\x11\x0D\x0A\x00\xA5\x5A\x33\x44", 8);

bool listening(uint16_t port) {
  platform::TcpClient c;
  return c.connect("127.0.0.1", port, 1000).ok();
}

class NetworkDevice : public nettest::NetDeviceTest {};

TEST_F(NetworkDevice, StreamingOpenAndClose) {
  for (const bool espPeer : {false, true}) {
    SCOPED_TRACE(espPeer ? "ESP" : "ColdFire");
    FakeNetDevice& dev = espPeer ? esp() : coldFire();
    auto d = device(dev);
    EXPECT_EQ(d->DevType(), QX_Remote);
    EXPECT_TRUE(d->HasCommandList());
    EXPECT_EQ(d->ServerPort(), 0);
    openAndSettle(*d);
    EXPECT_TRUE(d->PortIsOpened());
    EXPECT_EQ(d->ErrorCode(), QX_No_Err);
    EXPECT_NE(d->ServerPort(), 0);
    EXPECT_TRUE(d->ServerIsRunning());
    EXPECT_EQ(d->ServerIPAndPort(), "127.0.0.1:" + std::to_string(d->ServerPort()));
    EXPECT_TRUE(d->DataConnected());
    EXPECT_NE(d->OpenTicks(), 0u);
    EXPECT_EQ(d->PeerType(), espPeer ? ptESP : ptColdfire);
    if (espPeer) {
      EXPECT_EQ(d->HardFeature32(), 0x00C0FFEEu);
    }
    EXPECT_EQ(d->ToString(), "QX_Network: Device=127.0.0.5:" + std::to_string(dev.port()) + ", Server=127.0.0.1:" +
                                 std::to_string(d->ServerPort()) + ", active=True, PeerType=" +
                                 (espPeer ? "ESP, Host=zeb-test" : "Coldfire"));
    // An ESP device sends its version report when its data connection is
    // made (and answers the version command that follows its hard-feature
    // request): reports nobody reads here.
    drain(*d);

    EXPECT_TRUE(d->ClosePort());
    EXPECT_FALSE(d->PortIsOpened());
    EXPECT_FALSE(d->ServerIsRunning());
    EXPECT_FALSE(listening(d->ServerPort()));
    EXPECT_EQ(d->OpenTicks(), 0u);
    EXPECT_EQ(dev.slot(1).holder, FakeNetDevice::Holder::Free);
    // The request is followed by the version command when it went before
    // the session's version report told the firmware (its answer may then
    // name no key); which of the two comes first is the threads' race.
    const Strings expected = espPeer ? Strings{"CONNECT_", nettest::kCmdHardFeature, "DISCONN0"}
                                     : Strings{"CONNECT_", "DISCONN0"};
    const auto asExpected = [&] {
      Strings log = RequestLog(dev);
      if (espPeer && log.size() == 4 && log[1] == nettest::kCmdHardFeature && log[2] == "CMD 01")
        log.erase(log.begin() + 2);
      return log;
    };
    EXPECT_EQ(asExpected(), expected);
    EXPECT_TRUE(MissingDisconnects().Empty());
    const Strings before = RequestLog(dev);
    EXPECT_TRUE(d->ClosePort());  // closed already: nothing more
    EXPECT_EQ(RequestLog(dev), before);
  }
}

TEST_F(NetworkDevice, ToolsOpenSendsItsStartCommandsAndCloseEndsTheDownload) {
  const struct {
    bool espPeer;
    bool login;
    Strings tools;  // after the streaming open and close that taught the peer
  } rows[] = {
      {false, false, {"CONNECT_", "CMD 80", "CMD 8510", "CMD 8511", "DISCONN0"}},
      {false, true, {"CONNECT_", "CMD 80", "CMD 8512" + AnsiToHex(kLogin), "CMD 8510", "CMD 8511", "DISCONN0"}},
      // An ESP peer tells its slot with the version report it sends when its
      // data connection is made; it told its word in the first session.
      {true, false, {"CONNECT_", "CMD 8510", "CMD 8511", "DISCONN0"}},
      {true, true, {"CONNECT_", "CMD 8512" + AnsiToHex(kLogin), "CMD 8510", "CMD 8511", "DISCONN0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.espPeer ? "ESP" : "ColdFire") + (row.login ? " with login" : ""));
    auto o = FakeNetDevice::Options::at("127.0.0.5", row.espPeer ? FakeNetDevice::Kind::ESP
                                                                 : FakeNetDevice::Kind::ColdFire);
    o.acceptingLogin(kLogin);
    o.hardFeature = 0x00C0FFEE;
    FakeNetDevice& dev = emulator(o);
    auto d = device(dev);
    if (row.login) d->SetCryptPassword(kLogin);
    openAndSettle(*d);
    ASSERT_TRUE(d->ClosePort());
    const size_t before = dev.requestCount();

    d->SetContextTool(true);
    std::string err;
    ASSERT_TRUE(d->OpenPort(err)) << err;
    EXPECT_TRUE(Eventually([&] { return dev.toolsMode(); }));  // set after its reply
    // The slot that DISCONN names comes on the data connection (a ColdFire
    // device's answer to $80, an ESP device's version report at its
    // connect); it may be read after the replies to the commands.
    EXPECT_TRUE(Eventually([&] { return d->UserID() == 1; }));
    EXPECT_EQ(d->ErrorCode(), QX_No_Err);
    ASSERT_TRUE(d->ClosePort());
    EXPECT_TRUE(Eventually([&] { return !dev.toolsMode(); }));
    Strings log = RequestLog(dev);
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(log, row.tools);
  }
}

TEST_F(NetworkDevice, ARefusedLoginClosesEverythingAndNamesThePassword) {
  auto o = FakeNetDevice::Options::at("127.0.0.5");
  o.acceptingLogin(kLogin);
  FakeNetDevice& dev = emulator(o);
  auto d = device(dev);
  const std::string wrong("\x77\x0D\x0A\x00\x01\x02\x03\x04", 8);
  d->SetCryptPassword(wrong);
  openAndSettle(*d);
  ASSERT_TRUE(d->ClosePort());
  d->SetContextTool(true);
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(err, "Login failed: invalid password");
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestDenied);
  EXPECT_FALSE(d->PortIsOpened());
  EXPECT_FALSE(d->ServerIsRunning());
  // The last DISCONN names the slot when the device's answer to $80 (on the
  // data connection) was read before the refusal, else the registration by
  // address and port; either ends it.
  Strings log = RequestLog(dev);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_TRUE(log.back() == "DISCONN0" || log.back() == "DISCONN_") << log.back();
  log.pop_back();
  EXPECT_EQ(log, (Strings{"CONNECT_", "DISCONN0", "CONNECT_", "CMD 80", "CMD 8512" + AnsiToHex(wrong)}));
  EXPECT_TRUE(Eventually([&] { return dev.slot(1).holder == FakeNetDevice::Holder::Free; }));

  // Neither string shows in any log line or error text.
  const std::string logText = logs.all() + err;
  for (const std::string& secret : {wrong, kLogin}) {
    EXPECT_EQ(logText.find(AnsiToHex(secret)), std::string::npos);
    EXPECT_EQ(logText.find(AnsiToHex(secret.substr(3))), std::string::npos);
    EXPECT_EQ(logText.find(secret.substr(4)), std::string::npos);
  }
  EXPECT_NE(logText.find("8512<hidden>"), std::string::npos);
  EXPECT_EQ(d->ToString().find(AnsiToHex(wrong)), std::string::npos);
}

TEST_F(NetworkDevice, ALoginThatFailsForAnotherReasonKeepsThatReason) {
  FakeNetDevice& dev = esp();
  auto d = device(dev);
  openAndSettle(*d);  // the hard-feature request is out of the way
  ASSERT_TRUE(d->ClosePort());
  d->SetCryptPassword(kLogin);
  d->SetContextTool(true);
  dev.script(Kind::Cmd, FakeNetDevice::close());  // the login's connection is closed unanswered
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestFailed);
  EXPECT_EQ(err, "Command (8512<hidden>) failed: TCP connection closed");
}

TEST_F(NetworkDevice, TheServerPortIsChosenOnceAndKept) {
  testsupport::RetryWhilePortTaken([&](bool& taken) {
    FakeNetDevice& dev = coldFire();
    auto d = device(dev);
    openAndSettle(*d);
    const uint16_t port = d->ServerPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(d->ClosePort());

    const size_t before = logs.text(0).size();
    d->SetServerPort(static_cast<uint16_t>(port + 1));
    EXPECT_EQ(d->ServerPort(), port);
    d->SetServerPort(port);  // the same value: no complaint
    const std::string text = logs.text(0).substr(before);
    EXPECT_EQ(nettest::Count(text, "TQX_NetworkDevice.SetServerPort failed, already running"), 1) << text;
    EXPECT_NE(text.find("TQX_NetworkDevice.SetServerPort: old=" + std::to_string(port) + ", new=" +
                        std::to_string(port + 1)),
              std::string::npos);

    reopenAndSettle(*d, taken);  // binds the same port again at once (address reuse)
    if (taken) return;
    EXPECT_EQ(d->ServerPort(), port);
    EXPECT_TRUE(listening(port));
    ASSERT_TRUE(d->ClosePort());

    // The engine hands the port it learnt to the next device object.
    auto next = device(dev);
    next->SetServerPort(port);
    reopenAndSettle(*next, taken);
    if (taken) return;
    EXPECT_EQ(next->ServerPort(), port);
    EXPECT_EQ(dev.requests().back().serverPort, port);
  });
}

TEST_F(NetworkDevice, TheSameObjectOpensAgainAfterAForcedClose) {
  testsupport::RetryWhilePortTaken([&](bool& taken) {
    FakeNetDevice& dev = coldFire(/*releaseOnDataClose=*/true);
    auto d = device(dev);
    openAndSettle(*d);
    const uint16_t port = d->ServerPort();
    d->ForceClose();
    EXPECT_FALSE(d->PortIsOpened());
    EXPECT_FALSE(d->ServerIsRunning());
    EXPECT_FALSE(listening(port));
    EXPECT_EQ(d->OpenTicks(), 0u);
    EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_"}));  // no DISCONN
    EXPECT_TRUE(MissingDisconnects().Empty());          // and nothing owed

    reopenAndSettle(*d, taken);
    if (taken) return;
    EXPECT_EQ(d->ServerPort(), port);
    EXPECT_TRUE(d->DataConnected());
    EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "CONNECT_"}));
  });
}

// Nothing the device sent in one session is read in the next on the same
// object: frames left unread, a frame whose first bytes were read (the
// engine's store polls take single bytes as they wait), a frame cut at the
// close. The device begins its new data connection with its version report,
// without the "buffer cleared" status that would clear the ring on arrival.
TEST_F(NetworkDevice, AnOpenStartsWithNothingOfTheLastSessionInTheRing) {
  const std::string version = "ZEB2 U / 1A2B3C4D 1 / FW: ZEB2-1.14 230405 / HW: 230101.01 / IP: 0500007F";
  const size_t versionSize = testsupport::EspMessageFrame(0x7001, version).bytes().size();
  testsupport::EspFrame heartbeat;
  heartbeat.type = '}';
  heartbeat.setValuesU64({0});
  const std::string heartbeatBytes = heartbeat.bytes();
  const struct {
    const char* name;
    int frames;        // whole heartbeats left in the ring
    uint8_t bytesRead;  // of them, before the close
    size_t cut;        // bytes of a frame the close cuts
  } rows[] = {
      {"frames left unread", 2, 0, 0},
      {"a frame read in part", 1, 5, 0},
      {"a frame cut at the close", 0, 0, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::RetryWhilePortTaken([&](bool& taken) {
      auto o = FakeNetDevice::Options::at("127.0.0.5", FakeNetDevice::Kind::ESP);
      o.version = version;
      o.hardFeature = 0x00C0FFEE;
      o.releaseOnDataClose = true;
      FakeNetDevice& dev = emulator(o);
      dev.setGreeting(false);
      auto d = device(dev);
      // The firmware known (as after an earlier session): the word's request
      // names its key, so no version command follows it, and the ring holds
      // only the session's version report.
      d->SetFirmwareVersionNumber(114);
      openAndSettle(*d);
      ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == versionSize; }));
      drain(*d);
      for (int i = 0; i < row.frames; ++i) ASSERT_TRUE(dev.sendFrame(1, heartbeat));
      if (row.cut > 0) {
        ASSERT_TRUE(dev.sendData(1, heartbeatBytes.substr(0, row.cut)));
      }
      ASSERT_TRUE(Eventually([&] {
        return d->ReceiveBuffer().Amount() == row.frames * heartbeatBytes.size() &&
               d->Decoder().RemainingDataSize() == row.cut;
      }));
      EXPECT_EQ(d->DeviceRead(row.bytesRead).size(), row.bytesRead);
      EXPECT_TRUE(d->ClosePort());

      reopenAndSettle(*d, taken);
      if (taken) return;
      ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() >= versionSize; }));
      EXPECT_EQ(d->Decoder().RemainingDataSize(), 0u);
      const std::string ring = drain(*d);
      EXPECT_EQ(ring.size(), versionSize);
      EXPECT_EQ(ring.substr(0, 5), std::string(kEspMagic) + "p") << AnsiToHex(ring.substr(0, 16));
      EXPECT_TRUE(d->ClosePort());
    });
  }
}

// A kept server port that another process holds meanwhile (here as an
// outgoing connection holds its ephemeral port) gives way to one the system
// picks; the object keeps that one, as it keeps the port of a first start.
TEST_F(NetworkDevice, AKeptServerPortThatAnotherProcessHoldsGivesWayToOneTheSystemPicks) {
  const struct {
    const char* name;
    bool ownPort;  // the port of the object's own last open, else one set before its first
  } rows[] = {{"a port set before the first open", false}, {"the port of the last open", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::RetryWhilePortTaken([&](bool& taken) {
      FakeNetDevice& dev = coldFire();
      auto d = device(dev);
      std::unique_ptr<testsupport::TakenPort> other;
      if (row.ownPort) {
        openAndSettle(*d);
        const uint16_t port = d->ServerPort();
        ASSERT_TRUE(d->ClosePort());
        other = std::make_unique<testsupport::TakenPort>(port);
        // Someone else's socket got it first: it may let it go at any time.
        if (!other->held() && other->error() == EADDRINUSE) {
          taken = true;
          return;
        }
      } else {
        other = std::make_unique<testsupport::TakenPort>();
        d->SetServerPort(other->port());
      }
      ASSERT_TRUE(other->held()) << other->error();
      const uint16_t kept = other->port();
      ASSERT_EQ(d->ServerPort(), kept);

      const size_t before = logs.text(0).size();
      std::string err;
      ASSERT_TRUE(d->OpenPort(err)) << err;
      settle(*d, 1);
      const uint16_t picked = d->ServerPort();
      EXPECT_NE(picked, 0);
      EXPECT_NE(picked, kept);
      EXPECT_TRUE(listening(picked));
      EXPECT_EQ(d->ErrorCode(), QX_No_Err);
      EXPECT_EQ(dev.requests().back().serverPort, picked);  // the CONNECT names it
      const std::string text = logs.text(0).substr(before);
      EXPECT_EQ(nettest::Count(text, "WARN:  TQX_NetworkDevice.StartServer: port " + std::to_string(kept) +
                                         " in use -> port chosen by the system"),
                1)
          << text;
      EXPECT_NE(text.find("TQX_NetworkDevice Server started on port: " + std::to_string(picked) + " = 0x" +
                          nettest::Hex4(picked)),
                std::string::npos)
          << text;

      ASSERT_TRUE(d->ClosePort());
      other.reset();  // the old port is free again: the object stays with the new one
      reopenAndSettle(*d, taken);
      if (taken) return;
      EXPECT_EQ(d->ServerPort(), picked);
      EXPECT_EQ(dev.requests().back().serverPort, picked);
      ASSERT_TRUE(d->ClosePort());
    });
  }
}

TEST_F(NetworkDevice, ACloseWhileTheDeviceIsUnreachableOwesADisconnectThatTheNextOpenSettles) {
  FakeNetDevice& dev = coldFire();
  auto first = device(dev);
  first->SetUserID(1);
  openAndSettle(*first);
  const uint16_t firstPort = first->ServerPort();

  ping->setAnswering("127.0.0.5", false);
  EXPECT_FALSE(first->ClosePort());
  EXPECT_FALSE(first->PortIsOpened());
  EXPECT_TRUE(first->ServerIsRunning());  // the server keeps running
  ASSERT_EQ(MissingDisconnects().Count(), 1u);
  EXPECT_EQ(MissingDisconnects().Items()[0].Entry, "UserID=1Port=" + nettest::Hex4(firstPort));
  EXPECT_EQ(MissingDisconnects().Items()[0].DeviceIP, "127.0.0.5");
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT0"}));  // nothing was sent
  EXPECT_TRUE(Eventually([&] { return !first->DataConnected(); }));
  EXPECT_EQ(first->ErrorCode(), QX_No_Err);  // an expected loss

  // The device still holds slot 1 for the first registration: a new object
  // asking for it meets "too many users", ends the owed registration and
  // tries again.
  ping->setAnswering("127.0.0.5", true);
  auto second = device(dev);
  second->SetUserID(1);
  openAndSettle(*second);
  EXPECT_NE(second->ServerPort(), firstPort);
  const auto r = dev.requests();
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT0", "CONNECT0", "DISCONN_", "CONNECT0"}));
  EXPECT_EQ(r[2].serverPort, firstPort);
  EXPECT_EQ(r[3].serverPort, second->ServerPort());
  EXPECT_TRUE(MissingDisconnects().Empty());
  const std::string text = logs.text(0);
  EXPECT_NE(text.find("TQX_NetworkDevice.OpenPort fehlende Abmeldung wiederholen"), std::string::npos);
  EXPECT_NE(text.find("TQX_NetworkDevice.OpenPort Too many user -> retry"), std::string::npos);
}

// An open may send a DISCONN while no data connection is up (ending an old
// registration, or settling an owed one): no loss follows from it, so a later
// loss of the new data connection is still unexpected and reported.
void ExpectTheLossReported(FakeNetDevice& dev, TQX_NetworkDevice& d, const Strings& requests) {
  EXPECT_EQ(RequestLog(dev), requests);
  dev.closeData(1);
  EXPECT_TRUE(Eventually([&] { return d.ErrorCode() == QX_Err_Disconnected; }));
  EXPECT_FALSE(d.PortIsOpened());
}

TEST_F(NetworkDevice, ALossAfterAnOpenThatEndedAnOldRegistrationIsReported) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  d->ForceClose();  // the device keeps the registration
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));  // "sv": the old registration is ended
  openAndSettle(*d);
  ExpectTheLossReported(dev, *d, {"CONNECT_", "CONNECT_", "DISCONN_", "CONNECT_"});
}

TEST_F(NetworkDevice, ALossAfterAnOpenThatSettledADebtIsReported) {
  FakeNetDevice& dev = coldFire();
  auto first = device(dev);
  first->SetUserID(1);
  openAndSettle(*first);
  ping->setAnswering("127.0.0.5", false);
  EXPECT_FALSE(first->ClosePort());
  ping->setAnswering("127.0.0.5", true);
  auto second = device(dev);
  second->SetUserID(1);
  openAndSettle(*second);  // "too many users": the owed DISCONN is settled
  ExpectTheLossReported(dev, *second, {"CONNECT0", "CONNECT0", "DISCONN_", "CONNECT0"});
}

TEST_F(NetworkDevice, AnOpenFailsClearlyWhenTheDeviceDoesNotAnswer) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  ping->setAnswering("127.0.0.5", false);
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(err, "No connection to network device 127.0.0.5: The request timed out.");
  EXPECT_EQ(d->ErrorCode(), QX_Err_ConnectFailed);
  EXPECT_FALSE(d->ServerIsRunning());
  EXPECT_EQ(dev.requestCount(), 0u);
}

TEST_F(NetworkDevice, AlreadyConnectedFailsAfterADisconnectWithARealCode) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  const uint16_t port = d->ServerPort();
  d->ForceClose();  // the device keeps the registration
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestDenied);
  EXPECT_EQ(err, "CONNECT-Request to 127.0.0.5:" + std::to_string(dev.port()) + " failed: already connected");
  EXPECT_EQ(RequestLog(dev), (Strings{"CONNECT_", "CONNECT_", "DISCONN_"}));
  EXPECT_EQ(dev.requests()[2].serverPort, port);
  EXPECT_FALSE(d->ServerIsRunning());
  EXPECT_TRUE(Eventually([&] { return dev.slot(1).holder == FakeNetDevice::Holder::Free; }));
  openAndSettle(*d);  // the registration is gone: the next open succeeds
}

TEST_F(NetworkDevice, RepeatedRefusalsEndInCommandExecutionDenied) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  for (int i = 0; i < 4; ++i) dev.script(Kind::Connect, FakeNetDevice::text("ta"));
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(d->ErrorCode(), QX_Err_RepeatRequest);
  EXPECT_EQ(err, "Connect to 127.0.0.5:" + std::to_string(dev.port()) + " failed - command execution denied");
  EXPECT_EQ(dev.requestCount(), 4u);
}

TEST_F(NetworkDevice, TheFirstVersionCommandToAnEspPeerIsNotSent) {
  FakeNetDevice& dev = esp();
  auto d = device(dev);
  openAndSettle(*d);
  const size_t before = dev.requestCount();
  EXPECT_TRUE(d->DeviceWrite(std::string("\x01", 1)));
  EXPECT_EQ(dev.requestCount(), before);
  EXPECT_TRUE(d->DeviceWrite(std::string("\x01", 1)));
  EXPECT_EQ(RequestLog(dev).back(), "CMD 01");

  // A ColdFire peer gets every version command.
  FakeNetDevice& cf = emulator(FakeNetDevice::Options::at("127.0.0.6"));
  auto c = device(cf);
  openAndSettle(*c);
  EXPECT_TRUE(c->DeviceWrite(std::string("\x01", 1)));
  EXPECT_EQ(RequestLog(cf).back(), "CMD 01");
}

TEST_F(NetworkDevice, AStreamCommandDropsDataUntilTheDeviceReportsItsBufferCleared) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  ASSERT_TRUE(dev.sendReports(1, "old"));
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 3; }));

  // The device answers without its notice: what follows is dropped ...
  dev.script(Kind::Cmd, FakeNetDevice::raw("ok\r\n\r\n"));
  EXPECT_TRUE(d->DeviceWrite(std::string("\x8A\x01", 2)));
  EXPECT_TRUE(d->IgnoreDataUntilStreamInterrupted());
  EXPECT_EQ(d->ReceiveBuffer().Amount(), 0u);  // cleared by the accepted command
  ASSERT_TRUE(dev.sendReports(1, "dropped"));
  // ... until the notice.
  ASSERT_TRUE(dev.sendReports(1, "", kCdcFlagDiscarded));
  ASSERT_TRUE(dev.sendReports(1, "new"));
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 3; }));
  EXPECT_EQ(drain(*d), "new");
  EXPECT_FALSE(d->IgnoreDataUntilStreamInterrupted());

  // A refused stream command leaves the flag as it was.
  dev.script(Kind::Cmd, FakeNetDevice::text("no"));
  EXPECT_FALSE(d->DeviceWrite(std::string("\x8A\x01", 2)));
  EXPECT_FALSE(d->IgnoreDataUntilStreamInterrupted());
  EXPECT_EQ(d->ErrorCode(), QX_Err_RequestDenied);
}

TEST_F(NetworkDevice, DataAfterTheNoticeSurvivesALateReply) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  // The device reports its cleared buffer and sends new data before its
  // reply reaches the program.
  dev.script(Kind::Cmd, FakeNetDevice::raw("ok\r\n\r\n", 800));
  std::thread device([&] {
    if (!dev.waitForRequests(2)) return;
    dev.sendReports(1, "", kCdcFlagDiscarded);
    dev.sendReports(1, "fresh");
  });
  EXPECT_TRUE(d->DeviceWrite(std::string("\x8A\x01", 2)));
  device.join();
  ASSERT_TRUE(Eventually([&] { return d->ReceiveBuffer().Amount() == 5; }));
  EXPECT_EQ(drain(*d), "fresh");
}

TEST_F(NetworkDevice, BusyRepliesAreRepeatedFourTimesAtMost) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  const size_t before = dev.requestCount();
  for (int i = 0; i < 2; ++i) dev.script(Kind::Cmd, FakeNetDevice::text("bu"));
  EXPECT_TRUE(d->DeviceWrite(std::string("\x85\x10", 2)));
  EXPECT_EQ(dev.requestCount(), before + 3);

  for (int i = 0; i < 6; ++i) dev.script(Kind::Cmd, FakeNetDevice::text("fe1"));
  EXPECT_FALSE(d->DeviceWrite(std::string("\x85\x10", 2)));
  EXPECT_EQ(dev.requestCount(), before + 3 + 5);
  EXPECT_EQ(d->ErrorCode(), QX_Err_RepeatRequest);
}

// The answer to a password read (ESP store key 1, or ColdFire memory that
// holds the password) is masked in every log, low-level lines included.
TEST_F(NetworkDevice, APasswordReadsAnswerNeverReachesALog) {
  const struct {
    FakeNetDevice::Kind kind;
    std::string command;
    std::string answer;
  } rows[] = {
      {FakeNetDevice::Kind::ESP, std::string("\x85\x45i\x01", 4), "S3cr3tPw"},
      {FakeNetDevice::Kind::ColdFire, std::string("\x85\x40\x00\x07\xF0\x4C\x04", 7), "Pw12"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind == FakeNetDevice::Kind::ESP ? "ESP" : "ColdFire");
    FakeNetDevice& dev = emulator(FakeNetDevice::Options::at("127.0.0.5", row.kind));
    dev.setToolsAnswer(row.command, row.answer);
    auto d = device(dev);
    d->SetLowLevelLog(true);
    openAndSettle(*d);
    ASSERT_TRUE(d->DeviceWrite(row.command));
    ASSERT_TRUE(Eventually([&] { return d->ToolsBuffer().Amount() >= row.answer.size(); }));
    EXPECT_NE(d->ToolsBuffer().ReadAnsiString(d->ToolsBuffer().Amount()).find(row.answer), std::string::npos);
    const std::string all = logs.all();
    EXPECT_EQ(all.find(row.answer), std::string::npos);
    EXPECT_EQ(all.find(AnsiToHex(row.answer)), std::string::npos);
    EXPECT_TRUE(d->ClosePort());
  }
}

// After a store write of a key, a read of that key never gets a value the
// device gave before the write: not one held unread (a caller that reads
// without taking every answer), nor one still on its way. Integers come as
// NVS frames of their key (firmware 114) or as "q" frames that name none
// (firmware 108); the device's "ok" comes before its answer or after it.
TEST_F(NetworkDevice, AStoreReadAfterAWriteGetsTheWrittenValue) {
  int host = 7;  // an address of its own for each case
  for (const int firmware : {114, 108}) {
    for (const bool tools : {false, true}) {
      for (const bool replyAfterActing : {false, true}) {
        SCOPED_TRACE(std::to_string(firmware) + (tools ? " tools mode" : " streaming") +
                     (replyAfterActing ? ", reply after the answer" : ", reply first"));
        auto o = FakeNetDevice::Options::at("127.0.0." + std::to_string(host++), FakeNetDevice::Kind::ESP);
        o.firmwareVersion = firmware;
        o.hardFeature = 0x00C0FFEE;
        o.replyAfterActing = replyAfterActing;
        FakeNetDevice& dev = emulator(o);
        dev.setStoreInt(2, 0x11223344);
        auto d = device(dev);
        d->SetContextTool(tools);
        d->SetFirmwareVersionNumber(firmware);
        std::string err;
        ASSERT_TRUE(d->OpenPort(err)) << err;
        // In tools mode the device streams nothing that would name its slot.
        ASSERT_TRUE(Eventually([&] { return d->PeerType() == ptESP && d->HardFeature32() == 0x00C0FFEEu; }));
        const std::string read("\x85" "Ei\x02", 4);
        for (int i = 0; i < 70; ++i) ASSERT_TRUE(d->DeviceWrite(read));
        ASSERT_TRUE(d->DeviceWrite(std::string("\x85%i\x02\x0A\x01\x02\x03", 8)));
        ASSERT_TRUE(d->DeviceWrite(read));
        std::string answer;
        ASSERT_TRUE(Eventually([&] { return d->StoreAnswers().Take('i', 2, answer, logs.id(), "Reader"); }));
        EXPECT_EQ(AnsiToHex(answer), "0A010203");
        EXPECT_TRUE(d->ClosePort());
      }
    }
  }
}

TEST_F(NetworkDevice, TheConfigurationReadGoesThroughTheToolsRing) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  std::string block(TQX_BaseDevice::kFlashBlockSize, '\0');
  block[48] = '\x12';
  block[49] = '\x34';
  block[50] = '\x56';
  block[51] = '\x78';
  dev.setToolsAnswer(std::string("\x85\x40", 2), block);
  openAndSettle(*d);
  d->SetFirmwareVersionNumber(45);
  EXPECT_EQ(d->GetSerialNumberValue(), 0xFFFFFFFFu);  // one step: the request goes out
  EXPECT_EQ(dev.requests().back().command.substr(0, 2), std::string("\x85\x40", 2));
  ASSERT_TRUE(Eventually([&] { return d->ToolsBuffer().Amount() == TQX_BaseDevice::kFlashBlockSize; }));
  EXPECT_EQ(d->GetSerialNumberValue(), 0x12345678u);
  EXPECT_TRUE(d->SerialNumberRead());
}

}  // namespace
