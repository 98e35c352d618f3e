// The please-wait window around opening and closing network kinds: shown
// while the port opens, hidden again on every way out.
#include <gtest/gtest.h>

#include "core/splash.h"
#include "library/source/source_item.h"
#include "platform/qt/splash_form.h"
#include "platform/qt/ui_dispatch.h"
#include "tests/library/source/fake_factory.h"

namespace {

// Records whether the window stood while OpenPort ran; may throw.
class WatchedDevice : public testsupport::FakeDevice {
 public:
  using FakeDevice::FakeDevice;
  bool throws = false;
  bool shownDuringOpen = false;
  std::string text;
  bool OpenPort(std::string& err) override {
    shownDuringOpen = FormSplash != nullptr;
    if (FormSplash) text = FormSplash->Text();
    if (throws) throw EQX_Exception("port exploded");
    return FakeDevice::OpenPort(err);
  }
};

TEST(SourceSplash, ShownWhileOpeningAndAlwaysHiddenAgain) {
  ASSERT_TRUE(platform::IsUiThread());
  auto factory = std::make_shared<sourcetest::FakeFactory>();
  TSourceItem source(0, nullptr, true, factory);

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

}  // namespace
