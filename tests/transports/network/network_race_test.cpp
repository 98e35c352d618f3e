// Two threads on the paths a network device shares between its caller and
// its own threads, at once and for a bounded time, so that the thread build
// sees every interleaving: the management client used by the caller and a
// request thread, the owed-disconnect list, the data connection handle and
// the decoder's shared fields. In the plain build they check that nothing is
// lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/transports/network/net_device_fixture.h"

namespace {

using testsupport::Eventually;
using nettest::FakeNetDevice;
using Kind = FakeNetDevice::RequestKind;

constexpr int kRounds = 30;

class NetworkRace : public nettest::NetDeviceTest {};

size_t CountOf(const FakeNetDevice& dev, Kind kind) {
  size_t n = 0;
  for (const auto& r : dev.requests()) n += r.kind == kind ? 1 : 0;
  return n;
}

// The caller's commands and TRY requests from a second thread share one
// management client.
TEST_F(NetworkRace, TheManagementClientServesTwoThreads) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  std::atomic<int> commands{0}, tries{0};
  std::thread tryThread([&] {
    for (int i = 0; i < kRounds; ++i)
      if (d->Client().TestDataConnected()) ++tries;
  });
  for (int i = 0; i < kRounds; ++i)
    if (d->DeviceWrite(std::string("\x85\x42\x01", 3))) ++commands;
  tryThread.join();
  EXPECT_EQ(commands.load(), kRounds);
  EXPECT_EQ(tries.load(), kRounds);
  EXPECT_EQ(CountOf(dev, Kind::Cmd), static_cast<size_t>(kRounds));
  EXPECT_EQ(CountOf(dev, Kind::Try), static_cast<size_t>(kRounds));
}

// Devices note owed disconnects while others settle theirs.
TEST_F(NetworkRace, TheOwedDisconnectListTakesAddsAndTakesAtOnce) {
  std::atomic<size_t> taken{0};
  auto worker = [&](const std::string& ip) {
    for (int i = 0; i < kRounds; ++i) {
      MissingDisconnects().Add(ip, 1, static_cast<uint16_t>(50000 + i));
      MissingDisconnects().Count();
      taken += MissingDisconnects().TakeMatching(ip, 1).size();
    }
  };
  std::thread a(worker, "127.0.0.5");
  std::thread b(worker, "127.0.0.6");
  a.join();
  b.join();
  EXPECT_EQ(taken.load(), static_cast<size_t>(2 * kRounds));
  EXPECT_TRUE(MissingDisconnects().Empty());
}

// The caller asks about the data connection while it is closed and opened
// again on the data server's threads.
TEST_F(NetworkRace, TheDataConnectionHandleIsReadWhileItChanges) {
  FakeNetDevice& dev = coldFire(/*releaseOnDataClose=*/true);
  auto d = device(dev);
  openAndSettle(*d);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      d->DataConnected();
      d->ServerIsRunning();
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(d->ClosePort());
    std::string err;
    EXPECT_TRUE(d->OpenPort(err)) << err;
    EXPECT_TRUE(Eventually([&] { return d->DataConnected(); }));
  }
  done = true;
  watcher.join();
}

// The data server's thread decodes a stream while the caller works the
// decoder's flags and the receive ring.
TEST_F(NetworkRace, TheDecoderFlagsAreWorkedWhileItDecodes) {
  FakeNetDevice& dev = coldFire();
  auto d = device(dev);
  openAndSettle(*d);
  d->ReceiveBufferCleared();
  std::atomic<bool> done{false};
  std::atomic<size_t> got{0};
  std::thread caller([&] {
    NetworkStreamDecoder& decoder = d->Decoder();
    while (!done.load()) {
      decoder.SetIgnoreDataUntilStreamInterrupted(false);
      decoder.ClearReceiveRingAfterStreamCommand();
      decoder.ErrorFlags();
      decoder.ReadHardFeatureRequested();
      decoder.IsReconnected();
      decoder.RemainingDataSize();
      d->ReceiveBuffer().Amount();
      d->ReceiveBufferCleared();
      got += d->ReceiveBuffer().ReadAnsiString(d->ReceiveBuffer().Amount()).size();
    }
  });
  size_t sent = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string payload = "data" + std::to_string(i);
    sent += payload.size();
    // In two pieces, the second once the decoder holds the first as its
    // tail: the tail is shared too.
    const std::string block = dev.reportBlock(1, payload);
    EXPECT_TRUE(dev.sendData(1, block.substr(0, 20)));
    EXPECT_TRUE(Eventually([&] { return d->Decoder().RemainingDataSize() == 20; }));
    EXPECT_TRUE(dev.sendData(1, block.substr(20)));
  }
  // Every byte arrived, none twice.
  EXPECT_TRUE(Eventually([&] { return got.load() >= sent; }));
  done = true;
  caller.join();
  EXPECT_EQ(got.load(), sent);
}

}  // namespace
