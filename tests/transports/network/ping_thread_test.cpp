// PingIP over the fake and the real pinger, and the request thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/fake_pinger.h"
#include "tests/transports/network/net_test_util.h"
#include "transports/network/icmp_ping.h"
#include "transports/network/tcp_thread.h"

namespace {

using testsupport::FakePinger;
using testsupport::ScopedFakePinger;

// A text that is not four decimal parts, each at most 255, is refused before any echo: the status
// is kPingStatusNotSent and the message names the text.
TEST(PingIP, TextThatIsNoAddressIsRefusedWithoutAnEcho) {
  ScopedFakePinger ping;
  for (const std::string text : {"device.local", "192.168.0.256", "1.2.3", "", "1.2.3.4.5", "0x7f.0.0.1"}) {
    // The stale values show that both outputs are overwritten even on refusal.
    std::string msg = "stale";
    int status = 99;
    EXPECT_FALSE(PingIP(text, kPingTimeoutMs, msg, &status)) << text;
    EXPECT_EQ(msg, "Not an ip address: " + text);
    EXPECT_EQ(status, kPingStatusNotSent);
  }
  // A call count of zero proves no refused text reached the backend.
  EXPECT_EQ(ping->totalCalls(), 0);
}

// Four backend outcomes are covered. An answer gives status 0 and no message. No answer gives
// 11010 with its timeout text. ICMP error 11003 gives its text but status 0. An unavailable
// backend gives -1 and an empty message.
TEST(PingIP, OutcomesOfTheBackend) {
  ScopedFakePinger ping;
  ping->setAnswering("127.0.0.2", false);
  ping->setResult("127.0.0.3", FakePinger::icmpError(11003));
  ping->setResult("127.0.0.4", FakePinger::unavailable());
  const struct {
    const char* ip;
    bool ok;
    const char* msg;
    int status;
  } rows[] = {
      {"127.0.0.1", true, "", 0},
      {"127.0.0.2", false, "The request timed out.", 11010},
      {"127.0.0.3", false, "The destination host was unreachable.", 0},
      {"127.0.0.4", false, "", -1},
  };
  for (const auto& r : rows) {
    std::string msg = "stale";
    int status = 99;
    EXPECT_EQ(PingIP(r.ip, kPingTimeoutMs, msg, &status), r.ok) << r.ip;
    EXPECT_EQ(msg, r.msg) << r.ip;
    EXPECT_EQ(status, r.status) << r.ip;
    // LastPingStatus must agree with the status written through the pointer.
    EXPECT_EQ(LastPingStatus(), r.status) << r.ip;
  }
  // The timeout given to PingIP reaches the backend unchanged.
  EXPECT_EQ(ping->lastTimeoutMs(), kPingTimeoutMs);
}

TEST(PingIP, BlanksAroundTheAddressAreIgnored) {
  ScopedFakePinger ping;
  std::string msg;
  // Blanks and tabs around the address are stripped, and the echo goes to the trimmed address.
  EXPECT_TRUE(PingIP(" 127.0.0.9\t", kPingTimeoutMs, msg));
  EXPECT_EQ(ping->calls("127.0.0.9"), 1);
  EXPECT_EQ(IPStrToAddr(" 192.168.0.1 "), 0x0100A8C0u);  // first number in the lowest byte
  // A leading zero is read as decimal: "010" is 10 (0x0A), not octal 8.
  EXPECT_EQ(IPStrToAddr("010.0.0.1"), 0x0100000Au);
  for (const char* bad : {"", "1.2.3", "a.b.c.d", "300.1.1.1", "1.2.3.4.5", "1..2.3"}) EXPECT_EQ(IPStrToAddr(bad), 0u) << bad;
}

// The last status is kept per thread. Two threads ping addresses with different outcomes 300 times
// each, and every status that is not the thread's own is counted.
TEST(PingIP, EachThreadReadsItsOwnStatus) {
  ScopedFakePinger ping;
  ping->setAnswering("127.0.0.2", false);
  std::atomic<int> wrong{0};
  auto worker = [&](const char* ip, int expected) {
    for (int i = 0; i < 300; ++i) {
      std::string msg;
      int status = 0;
      PingIP(ip, kPingTimeoutMs, msg, &status);
      if (status != expected || LastPingStatus() != expected) ++wrong;
    }
  };
  std::thread a(worker, "127.0.0.1", 0), b(worker, "127.0.0.2", 11010);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(IcmpStatusToText, Table) {
  // Status 0 has no text; a status missing from the table gets "Unknown status" and its number.
  EXPECT_EQ(IcmpStatusToText(0), "");
  EXPECT_EQ(IcmpStatusToText(11010), "The request timed out.");
  EXPECT_EQ(IcmpStatusToText(11050),
            "A general failure. This error can be returned for some malformed ICMP packets.");
  EXPECT_EQ(IcmpStatusToText(11019), "Unknown status 11019");
}

TEST(PingIP, RealEchoToLoopback) {
  std::string msg;
  int status = 0;
  const bool ok = PingIP("127.0.0.1", kPingTimeoutMs, msg, &status);
  // When the system allows this process no ICMP socket, the echo is never sent, so the test is
  // skipped rather than failed.
  if (!ok && status == kPingStatusNotSent) GTEST_SKIP() << "this system allows no ICMP socket to this process";
  EXPECT_TRUE(ok) << msg;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(msg, "");
}

TEST(TTCPThread, RunsTheRequestOnceAndLogsItsCourse) {
  nettest::DeviceLogs logs("tcpthread");
  std::atomic<int> runs{0};
  {
    // The request returns ++runs == 0, which is false on its one run, so the failure path is
    // logged. The inner scope ends the thread before runs is checked.
    TTCPThread t(logs.id(), [&] { return ++runs == 0; }, "(Test)");
    t.Join();
    EXPECT_TRUE(t.Finished());
    EXPECT_FALSE(t.Result());
  }
  EXPECT_EQ(runs.load(), 1);
  const std::string text = logs.text(0);
  const size_t created = text.find("TTCPThread(Test).Created");
  const size_t execute = text.find("TTCPThread(Test).Execute\r\n");
  const size_t failed = text.find("ERROR: TTCPThread(Test).Execute failed");
  const size_t end = text.find("TTCPThread(Test).Execute END");
  ASSERT_NE(created, std::string::npos) << text;
  ASSERT_NE(execute, std::string::npos) << text;
  ASSERT_NE(failed, std::string::npos) << text;
  ASSERT_NE(end, std::string::npos) << text;
  // The log lines must appear in the order creation, start, failure, end.
  EXPECT_LT(created, execute);
  EXPECT_LT(execute, failed);
  EXPECT_LT(failed, end);
}

TEST(TTCPThread, AnExceptionCountsAsFailureAndEndsNothingElse) {
  nettest::DeviceLogs logs("tcpthread_ex");
  // A throwing request is logged with the exception's text and counts as a failed result, and the
  // END line still follows.
  TTCPThread t(logs.id(), []() -> bool { throw std::runtime_error("device gone"); }, "(Throw)");
  t.Join();
  EXPECT_TRUE(t.Finished());
  EXPECT_FALSE(t.Result());
  const std::string text = logs.text(0);
  EXPECT_NE(text.find("device gone"), std::string::npos) << text;
  EXPECT_NE(text.find("TTCPThread(Throw).Execute failed"), std::string::npos);
  EXPECT_NE(text.find("TTCPThread(Throw).Execute END"), std::string::npos);

  // With an empty name, the log line has no name part after TTCPThread.
  TTCPThread ok(logs.id(), [] { return true; }, "");
  ok.Join();
  EXPECT_TRUE(ok.Result());
  EXPECT_NE(logs.text(0).find("TTCPThread.Execute -> ok"), std::string::npos);
}

TEST(TTCPThread, TheOwnerWaitsForTheRequestBeforeItsStateGoes) {
  // The request writes into its owner's state until its very end; the
  // owner's destructor must not free that state earlier.
  struct Owner {
    std::vector<int> state;
    std::unique_ptr<TTCPThread> thread;
    // Resetting the thread first means the owner waits for the request before state goes, which
    // relies on destroying a TTCPThread waiting for its request.
    ~Owner() { thread.reset(); }
  };
  // Twenty rounds make it likely the request is still pushing when its owner is destroyed.
  for (int i = 0; i < 20; ++i) {
    auto owner = std::make_unique<Owner>();
    Owner* o = owner.get();
    owner->thread = std::make_unique<TTCPThread>(-1, [o] {
      for (int k = 0; k < 1000; ++k) o->state.push_back(k);
      return true;
    }, "(Owner)");
    owner.reset();  // ASan would see a use after free without the join
  }
}

}  // namespace
