// The measurement library's start-up and end: the CAN library bound as the
// settings say, the registry with its default source, and both gone again.
#include "library/source/measurement_library.h"

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "library/source/multi_source.h"
#include "library/source/source_item.h"
#include "library/devices/can/pcan_basic.h"

namespace {

TEST(MeasurementLibrary, StartBindsTheCanLibraryAndCreatesTheDefaultSource) {
  TAppSettings settings;
  settings.SetValue(kPCANBasicLibrarySetting, FAKE_PCAN_PATH);
  EXPECT_TRUE(InitMeasurementLibrary(settings));
  EXPECT_TRUE(TPCANBasic::DLLisLoaded());
  ASSERT_EQ(Multi_SourceCount(), 1);
  EXPECT_EQ(Multi_GetSource(0)->LogId(), LibraryLogId());
  FinalizeMeasurementLibrary();
  EXPECT_FALSE(TPCANBasic::DLLisLoaded());
  EXPECT_EQ(Multi_SourceCount(), 0);
}

// Without the CAN library the library still starts; a CAN source says why
// it cannot open.
TEST(MeasurementLibrary, AMissingCanLibraryIsNoErrorAtStart) {
  TAppSettings settings;
  settings.SetValue(kPCANBasicLibrarySetting, "/nonexistent/libpcanbasic.so");
  EXPECT_FALSE(InitMeasurementLibrary(settings));
  ASSERT_EQ(Multi_SourceCount(), 1);
  TSourceItem& source = *Multi_GetSource(0);
  uint8_t user;
  std::string port, baud;
  ASSERT_EQ(source.SplitConnectionString("CAN:CORVA1", user, port, baud), QX_No_Err);
  EXPECT_NE(source.OpenConnection(user, port, baud, false, false), QX_No_Err);
  EXPECT_NE(source.ErrorMessage().find("Library PCANBASIC.DLL missing"), std::string::npos) << source.ErrorMessage();
  FinalizeMeasurementLibrary();
  EXPECT_EQ(Multi_SourceCount(), 0);
}

}  // namespace
