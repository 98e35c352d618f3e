// The adapter library binding: all ten functions or none, the texts while it
// is not loaded, and the composed error texts.
#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "library/devices/can/pcan_basic.h"
#include "tests/support/fake_pcan/fake_pcan.h"
#include "tests/support/log_capture.h"

namespace {

// Reset gives every test an empty call record and no preset texts. Unbinding in TearDown keeps one
// test's binding from carrying into the next.
class PcanBasicTest : public ::testing::Test {
 protected:
  void SetUp() override { fakepcan::Reset(); }
  void TearDown() override { PCANBasicUnbind(); }
  testsupport::DeviceLogs logs{"pcan"};
};

TEST_F(PcanBasicTest, TenFunctionsBindAndCallThrough) {
  ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
  EXPECT_TRUE(TPCANBasic::DLLisLoaded());
  EXPECT_EQ(TPCANBasic::GetDLLname(), "PCANBASIC.DLL");
  // The fake answers this status for the channel until Initialize has run on it, and 0 afterwards.
  EXPECT_EQ(TPCANBasic::GetStatus(0x51), 0x4000000u);
  EXPECT_EQ(TPCANBasic::Initialize(0x51, 0x031C), 0u);
  EXPECT_EQ(TPCANBasic::GetStatus(0x51), 0u);
  // Entry 0 is the GetStatus call above. The two-argument Initialize reaches the library with its
  // last three arguments as zeros.
  EXPECT_EQ(fakepcan::Calls()[1], "Initialize(51,031C,0,0,0)");
  PCANBasicUnbind();
  EXPECT_FALSE(TPCANBasic::DLLisLoaded());
}

TEST_F(PcanBasicTest, NineOfTenFunctionsLeaveTheLibraryUnloaded) {
  EXPECT_FALSE(PCANBasicBind(FAKE_PCAN9_PATH, logs.id()));
  EXPECT_FALSE(TPCANBasic::DLLisLoaded());
  // The log names the function that was missing.
  EXPECT_TRUE(logs.has("lacks CAN_GetErrorText -> not loaded"));
  // A failed bind also drops one bound before.
  ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
  // The earlier successful binding is gone after this failed one.
  EXPECT_FALSE(PCANBasicBind(FAKE_PCAN9_PATH, logs.id()));
  EXPECT_FALSE(TPCANBasic::DLLisLoaded());
}

TEST_F(PcanBasicTest, MissingOrRelativeLibraryIsNotLoaded) {
  EXPECT_FALSE(PCANBasicBind("/nonexistent/libpcanbasic.so", logs.id()));
  EXPECT_FALSE(PCANBasicBind("libpcanbasic-missing-here.so", logs.id()));
  // A path relative to the working folder is never loaded.
  EXPECT_FALSE(PCANBasicBind("./libfake.so", logs.id()));
  EXPECT_TRUE(logs.has("refused library path", 0));
  EXPECT_FALSE(TPCANBasic::DLLisLoaded());
}

// Each overload, including the ones that take buffers, raises the same text while nothing is
// bound.
TEST_F(PcanBasicTest, EveryWrapperRaisesWhileNotLoaded) {
  TPCANMsg m{};
  uint32_t v = 0;
  char text[257];
  const std::vector<std::function<void()>> calls = {
      [] { TPCANBasic::Initialize(0x51, 0x031C); },
      [] { TPCANBasic::Initialize(0x51, 0x031C, 0, 0, 0); },
      [] { TPCANBasic::Uninitialize(0x51); },
      [] { TPCANBasic::Reset(0x51); },
      [] { TPCANBasic::GetStatus(0x51); },
      [&] { TPCANBasic::Read(0x51, m); },
      [&] { TPCANBasic::Read(0x51, m, nullptr); },
      [&] { TPCANBasic::Write(0x51, m); },
      [] { TPCANBasic::FilterMessages(0x51, 1, 1, 2); },
      [&] { TPCANBasic::GetValue(0x51, 13, v); },
      [&] { TPCANBasic::GetValue(0x51, 13, &v, 4); },
      [] { TPCANBasic::SetValue(0x51, 7, uint32_t{1}); },
      [&] { TPCANBasic::SetValue(0x51, 7, &v, 4); },
      [&] { TPCANBasic::GetErrorText(0x20, 0, text); },
      [] { TPCANBasic::GetErrorText(0x20); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      // Only reached when the call returns normally. The index tells which entry of the list did
      // so.
      ADD_FAILURE() << "call " << i << " did not raise";
    } catch (const EPCANException& e) {
      EXPECT_STREQ(e.what(), "Library PCANBASIC.DLL not loaded") << "call " << i;
    }
  }
}

// A status without a text of its own is composed from its bus-state bits, in the order OFF, HEAVY,
// LIGHT. For example 0x1C = 0x10|0x08|0x04 gives "OFF, HEAVY, LIGHT". 0x40 has none of those bits,
// so it falls back to the eight-digit hex form.
TEST_F(PcanBasicTest, ErrorTextsAreTheLibrarysOrComposedFromBusStates) {
  ASSERT_TRUE(PCANBasicBind(FAKE_PCAN_PATH, logs.id()));
  fakepcan::SetErrorText(0x10, "OFF");
  fakepcan::SetErrorText(0x08, "HEAVY");
  fakepcan::SetErrorText(0x04, "LIGHT");
  fakepcan::SetErrorText(0x1C00, "Client handle is invalid");
  const struct {
    TPCANStatus status;
    const char* text;
  } rows[] = {
      {0x1C00, "Client handle is invalid"},
      {0x18, "OFF, HEAVY"},
      {0x1C, "OFF, HEAVY, LIGHT"},
      {0x0C, "HEAVY, LIGHT"},
      {0x40, "Unknown PCAN error 00000040"},
  };
  for (const auto& r : rows) EXPECT_EQ(TPCANBasic::GetErrorText(r.status), r.text) << std::hex << r.status;
  // A status that has a text of its own keeps it.
  fakepcan::SetErrorText(0x18, "both");
  EXPECT_EQ(TPCANBasic::GetErrorText(0x18), "both");
}

// Uses no fixture: the filter-mode texts need no bound library.
TEST(PcanBasicText, FilterModeTexts) {
  EXPECT_EQ(TPCANBasic::FilterModeToText(0), "Mode is Standard (11-bit identifier)");
  EXPECT_EQ(TPCANBasic::FilterModeToText(2), "Mode is Extended (29-bit identifier)");
  // Value 1 lies between the two modes and is reported as no mode.
  EXPECT_EQ(TPCANBasic::FilterModeToText(1), "Not a filter mode: 1");
}

}  // namespace

namespace {

TEST_F(PcanBasicTest, TheSettingNamesTheLibrary) {
  TAppSettings settings;
  settings.SetValue(kPCANBasicLibrarySetting, FAKE_PCAN_PATH);
  EXPECT_TRUE(PCANBasicBindFromSettings(settings, logs.id()));
  EXPECT_TRUE(TPCANBasic::DLLisLoaded());
  // A relative path in the setting is refused like a relative path given directly, and it unloads
  // the library bound from the previous setting.
  settings.SetValue(kPCANBasicLibrarySetting, "lib/libpcanbasic.so");
  EXPECT_FALSE(PCANBasicBindFromSettings(settings, logs.id()));
  EXPECT_FALSE(TPCANBasic::DLLisLoaded());
  // Without the setting the default name is asked for (and written down).
  TAppSettings empty;
  // The result is not checked. Only the default name written back into the empty settings is.
  PCANBasicBindFromSettings(empty, logs.id());
  EXPECT_EQ(empty.GetValue(kPCANBasicLibrarySetting, ""), "libpcanbasic.so");
}

}  // namespace
