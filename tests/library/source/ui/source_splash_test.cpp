// The please-wait window around opening and closing network kinds: shown
// while the port opens, hidden again on every way out.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/log/log.h"
#include "core/splash.h"
#include "library/source/source_item.h"
#include "platform/qt/splash_form.h"
#include "platform/qt/ui_dispatch.h"
#include "tests/library/source/emulated_source.h"
#include "tests/library/source/fake_factory.h"
#include "tests/support/fake_net_device.h"
#include "tests/support/fake_pinger.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "transports/network/missing_disconnects.h"
#include "transports/network/network_settings.h"

namespace {

// Records whether the window stood while OpenPort ran; may throw.
class WatchedDevice : public testsupport::FakeDevice {
 public:
  using FakeDevice::FakeDevice;
  // When set, OpenPort throws after it has recorded the window state.
  bool throws = false;
  bool shownDuringOpen = false;
  std::string text;
  // Records whether the window stood, and its text, at the moment the port is opened.
  bool OpenPort(std::string& err) override {
    shownDuringOpen = FormSplash != nullptr;
    if (FormSplash) text = FormSplash->Text();
    if (throws) throw EQX_Exception("port exploded");
    return FakeDevice::OpenPort(err);
  }
};

TEST(SourceSplash, ShownWhileOpeningAndAlwaysHiddenAgain) {
  // The window is created on the UI thread, so the test must run there.
  ASSERT_TRUE(platform::IsUiThread());
  auto factory = std::make_shared<sourcetest::FakeFactory>();
  TSourceItem source(0, nullptr, true, factory);

  // Both an ordinary open and one that throws must find the window standing during OpenPort and
  // leave it gone afterwards.
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    auto d = std::make_shared<WatchedDevice>(testsupport::FakeDeviceOptions{.devType = QX_Remote});
    d->throws = throws;
    factory->next = d;
    if (throws) {
      EXPECT_THROW(source.OpenConnection(255, "10.0.0.7", "", false, false), EQX_Exception);
    } else {
      EXPECT_EQ(source.OpenConnection(255, "10.0.0.7", "", false, false), QX_No_Err);
    }
    EXPECT_TRUE(d->shownDuringOpen);
    EXPECT_EQ(d->text, "Connecting to ip:1024. Please wait...");
    EXPECT_EQ(FormSplash, nullptr);
  }
  source.CloseConnection();
  EXPECT_EQ(FormSplash, nullptr);
}

// A real network device on loopback: the window stands while the device is
// connected (its CONNECT request) and is gone when the source returns, after
// a refusal too; closing shows its own text.
TEST(SourceSplash, ARealNetworkDeviceIsOpenedAndClosedBehindTheWindow) {
  ASSERT_TRUE(platform::IsUiThread());
  testsupport::ScopedFakePinger ping;
  testsupport::FakeNetDevice dev{testsupport::FakeNetDevice::Options::at("127.0.0.5")};
  ASSERT_TRUE(dev.start());
  // Missing disconnects are cleared before and after, so no state crosses into other tests.
  MissingDisconnects().Clear();
  SetNetworkDefaultManagementPort(dev.port());
  const TQX_NetworkTimings previous = NetworkDefaultTimings();
  TQX_NetworkTimings t = previous;
  t.ConnectReplyMs = 5000;  // generous on a loaded machine; nothing shortened
  SetNetworkDefaultTimings(t);
  testsupport::TempFolder dir;

  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    // Holding all four slots as USB makes the device refuse the connection, which comes back as
    // QX_TooManyUser.
    if (refused)
      for (int s = 1; s <= 4; ++s) dev.occupySlot(s, testsupport::FakeNetDevice::Holder::Usb);
    auto source = sourcetest::NewSource(1);
    ASSERT_EQ(source->SetOutputPath(dir.path()), "");
    // Each pass writes its own debug log, named after the pass.
    ASSERT_EQ(source->SetDebugLog(true, refused ? "refused" : "open"), "");
    EXPECT_EQ(sourcetest::Open(*source, "127.0.0.5"), refused ? QX_TooManyUser : QX_No_Err) << source->ErrorMessage();
    EXPECT_EQ(FormSplash, nullptr);
    source->CloseConnection();
    EXPECT_EQ(FormSplash, nullptr);
    const std::string file = source->GetDebugFilename();
    // Flushed before the source is destroyed and its log file read.
    LogFlush(source->LogId());
    source.reset();

    std::vector<std::string> texts;
    for (const auto& l : testsupport::ReadLogLines(file)) texts.push_back(testsupport::LogLineText(l));
    // Finds the first line at or after from that holds part, or texts.size() if there is none.
    // Chaining from the previous index checks the order: shown, then CONNECT, then hidden.
    auto at = [&](const std::string& part, size_t from = 0) {
      auto it = std::find_if(texts.begin() + static_cast<long>(from), texts.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
      return static_cast<size_t>(it - texts.begin());
    };
    const size_t shown = at("ShowSplash Connecting to 127.0.0.5:" + std::to_string(dev.port()) + ". Please wait...");
    const size_t connect = at("CONNECT", shown);
    const size_t hidden = at("HideSplashIntern: END", connect);
    // Asserted because every later search starts from this index.
    ASSERT_LT(shown, texts.size());
    EXPECT_LT(connect, texts.size());
    EXPECT_LT(hidden, texts.size());
    // The closing window is only checked after a successful open.
    if (!refused) {
      const size_t closing = at("ShowSplash Disconnecting from network device. Please wait...", hidden);
      EXPECT_LT(closing, texts.size());
      EXPECT_LT(at("HideSplashIntern: END", closing), texts.size());
    }
  }
  // Restores the timings and the management port for later tests.
  SetNetworkDefaultTimings(previous);
  SetNetworkDefaultManagementPort(0);
  MissingDisconnects().Clear();
}

}  // namespace
