/*
 * Checks the shared device types. It covers the name texts for results and enums, the feature-word
 * tests, and tick and date arithmetic. It also covers the device info list that merges entries by
 * serial number, the FHR channel settings as text and as bytes, and high-resolution values kept as
 * a 64-bit whole part plus a fraction. Clock tests use a scoped fake clock. Tests that format
 * numbers pin the default separators first and restore them afterwards.
 */
#include "core/qx_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "tests/support/fake_clock.h"

// Only the low seven bits pick the name, so 129 reads as 1 and 128+42 as 42. Codes 0 and 1 share a
// name, and everything from 43 to 127 gets the fallback text.
TEST(QxTypes, ResultToStringPinsEveryCodeAndTheSpecialCases) {
  const std::vector<std::pair<int, std::string>> table = {
      {0, "QX_No_Err"},
      {1, "QX_No_Err"},  // deliberately not "QX_No_Err_ASCII"
      {2, "QX_No_Err_Recovered"},
      {3, "QX_System_Err"},
      {4, "QX_Err_BadFormat"},
      {5, "QX_Err_BadFormatIgnore"},
      {6, "QX_Err_ReceiveBufferCleared"},
      {7, "QX_Err_ReceiveBufferOverflow"},
      {8, "QX_Err_DataTransferInterrupted"},
      {9, "QX_DLL_internalError"},
      {10, "QX_CmdIgnored"},
      {11, "QX_WriteError"},
      {12, "QX_DeviceNotConnected"},
      {13, "QX_DeviceNotFound"},
      {14, "QX_TooManyUser"},
      {15, "QX_HardwareFault"},
      {16, "QX_CAN_Err"},
      {17, "QX_Err_EndOfFile"},
      {18, "QX_FTDI_ConfigError"},
      {19, "QX_FTDI_LoadError"},
      {20, "QX_FTDI_ReadError"},
      {21, "QX_FTDI_VCPError"},
      {22, "QX_Err_ServerDown"},
      {23, "QX_RpcCallFailed"},
      {24, "QX_RpcCallDenied"},
      {25, "QX_RpcResponseBadFormat"},
      {26, "QX_ServerNotConnected"},
      {27, "QX_NetworkNotConnected"},
      {28, "QX_SocketError"},
      {29, "QX_Err_CreateServerFailed"},
      {30, "QX_Err_StartServerFailed"},
      {31, "QX_Err_StopServerFailed"},
      {32, "QX_Err_ConnectFailed"},
      {33, "QX_Err_RequestTimeout"},
      {34, "QX_Err_RequestDenied"},
      {35, "QX_Err_RequestFailed"},
      {36, "QX_Err_ReceiveServerFailed"},
      {37, "QX_Err_RepeatRequest"},
      {38, "QX_Err_PingFailed"},
      {39, "QX_Err_Reconnected"},
      {40, "QX_Err_Disconnected"},
      {41, "QX_Err_NoWatch"},
      {42, "QX_Err_WatchErrorMsg"},
      {43, "kein QX_Result"},
      {127, "kein QX_Result"},
      {129, "QX_No_Err"},  // masked to 1
      {130, "QX_No_Err_Recovered"},
      {128 + 42, "QX_Err_WatchErrorMsg"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(ResultToString(code), text) << code;
  // Ties two enumerators to the numbers used in the table, so the enum and the names stay in step.
  EXPECT_EQ(static_cast<int>(QX_Err_Reconnected), 39);
  EXPECT_EQ(static_cast<int>(QX_Err_ReceiveBufferOverflow), 7);
}

TEST(QxTypes, EnumerationTexts) {
  const char* deviceTypes[] = {"QX_Serial",    "QX_HID",         "QX_CDC",   "QX_Remote",  "QX_BinFile",
                               "QX_TxtFile",   "QX_RawFile",     "QX_CAN_Corva", "QX_TCP_Device",
                               "QX_TCP_Archive", "QX_Simul",     "QX_FPGAUSB", "QX_FPGANet"};
  // Indices 0 to 12 have names; 13 falls back to its decimal digits.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(DeviceTypeToString(i), deviceTypes[i]);
  EXPECT_EQ(DeviceTypeToString(13), "13");
  EXPECT_EQ(PeerTypeToString(ptUnknown), "unknown");
  EXPECT_EQ(PeerTypeToString(ptColdfire), "Coldfire");
  EXPECT_EQ(PeerTypeToString(ptESP), "ESP");
  EXPECT_EQ(FPGATypeToString(ft_unknown), "unknown");
  EXPECT_EQ(FPGATypeToString(ft_Altera), "Altera");
  EXPECT_EQ(FPGATypeToString(ft_MicroSemi), "MicroSemi");
  EXPECT_EQ(DeviceStartStateToString(ds_unknown), "unknown");
  EXPECT_EQ(DeviceStartStateToString(ds_ColdStart), "ColdStart");
  EXPECT_EQ(DeviceStartStateToString(ds_WarmStart), "WarmStart");
  // An out-of-range start state gives an empty string, unlike an unknown device type, which prints
  // its number.
  EXPECT_EQ(DeviceStartStateToString(3), "");
}

// 0x2001 passes, while 0x2000 and 0x0001 fail, so the first test needs both of those bits. For the
// second test, 0x0004 passes and 0x0003 fails.
TEST(QxTypes, FeatureTests) {
  EXPECT_TRUE(HasFeatureZEBAnd2000(0x2001));
  EXPECT_FALSE(HasFeatureZEBAnd2000(0x2000));
  EXPECT_FALSE(HasFeatureZEBAnd2000(0x0001));
  EXPECT_TRUE(HasFeaturePLK(0x0004));
  EXPECT_FALSE(HasFeaturePLK(0x0003));
}

TEST(QxTypes, TickDifferencesAcrossTheWrap) {
  // The difference is taken in unsigned 32-bit arithmetic, so going from 0xFFFFFFF0 across the
  // wrap to 0x10 is 0x20 ticks.
  EXPECT_EQ(TicksBetween(0xFFFFFFF0u, 0x10u), 0x20u);
  EXPECT_EQ(TicksBetween(5, 5), 0u);
  EXPECT_EQ(TicksBetween(5, 7), 2u);
  testsupport::ScopedFakeClock clk;
  // Six ticks below the wrap. Advancing by 12 lands at 6, and TicksSince still reports the 12 that
  // passed.
  clk->setTicks(0xFFFFFFFAu);
  uint32_t start = GetTicks();
  clk->advance(12);
  EXPECT_EQ(GetTicks(), 6u);
  EXPECT_EQ(TicksSince(start), 12u);
}

// The difference has no sign: 1.5 seconds whichever argument comes first.
TEST(QxTypes, MsBetweenHasNoSign) {
  TDateTime a = EncodeDateTime(2024, 3, 26, 12, 0, 0, 0);
  TDateTime b = EncodeDateTime(2024, 3, 26, 12, 0, 1, 500);
  EXPECT_EQ(MsBetween(a, b), 1500);
  EXPECT_EQ(MsBetween(b, a), 1500);
}

// Compares the stored double byte for byte with a fixed pattern, so any change in how dates are
// encoded shows up. The value must also convert back to the same date.
TEST(QxTypes, TDateTimeGoldenValue) {
  TDateTime dt = EncodeDateTime(2024, 3, 26, 12, 34, 0, 0);
  double v = toTDateTime(dt);
  uint8_t bytes[8];
  std::memcpy(bytes, &v, 8);
  const uint8_t golden[8] = {0xc1, 0x16, 0x6c, 0xc1, 0x30, 0x28, 0xe6, 0x40};
  EXPECT_EQ(std::memcmp(bytes, golden, 8), 0);
  EXPECT_EQ(fromTDateTime(v), dt);
  TDateTime bad;
  // February has no 30th, so TryEncodeDateTime returns false.
  EXPECT_FALSE(TryEncodeDateTime(2024, 2, 30, 0, 0, 0, 0, &bad));
}

namespace {
// Counts destructor calls, so the test can see when AddInfo deletes an object it merged instead of
// storing.
struct CountedInfo : TQX_DeviceInfo {
  static inline int destroyed = 0;
  ~CountedInfo() override { ++destroyed; }
};
}  // namespace

// AddInfo returns the index of the entry for the serial number. A new serial is appended. A known
// serial is merged into the stored entry, and the passed object is deleted when doFree is true.
// The merge keeps values the stored entry already has (hard feature 0x11, frequency 2 at 5e6) and
// fills in those it lacks (frequency 1, address, peer type).
TEST(DeviceInfoList, AddInfoMergesBySerialNumber) {
  TQX_DeviceInfoList list;
  auto* first = new TQX_DeviceInfo;
  first->SetSerialNumber(100);
  first->SetHardFeature(0x11);
  first->SetNominalFreq(2, 5e6);
  EXPECT_EQ(list.AddInfo(first, true), 0);  // appended, owned by the list

  auto* other = new TQX_DeviceInfo;
  other->SetSerialNumber(200);
  EXPECT_EQ(list.AddInfo(other, true), 1);

  CountedInfo::destroyed = 0;
  auto* again = new CountedInfo;
  again->SetSerialNumber(100);
  again->SetHardFeature(0x22);
  again->SetIPAddress("192.168.0.5");
  again->SetNominalFreq(1, 10e6);
  again->SetNominalFreq(2, 7e6);
  again->SetPeerType(ptESP);
  EXPECT_EQ(list.AddInfo(again, true), 0);
  EXPECT_EQ(CountedInfo::destroyed, 1);  // freed with doFree

  TQX_DeviceInfo* known = list.GetInfo(100);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->HardFeature(), 0x11u);  // known value kept
  EXPECT_EQ(known->IPAddress(), "192.168.0.5");
  EXPECT_EQ(known->GetNominalFreq(1), 10e6);
  EXPECT_EQ(known->GetNominalFreq(2), 5e6);
  EXPECT_EQ(known->PeerType(), ptESP);
  EXPECT_EQ(list.Count(), 2);

  // A default entry has serial 0xFFFFFFFF, as the next test shows. AddInfo refuses such an entry
  // with -1, and it refuses null the same way.
  TQX_DeviceInfo unknownSerial;
  EXPECT_EQ(list.AddInfo(&unknownSerial, false), -1);
  EXPECT_EQ(list.AddInfo(nullptr, true), -1);
  EXPECT_EQ(list.GetInfo(999), nullptr);
}

// Channels 1 to 24 are valid; 0 and 25 are ignored when set and read back as 0. Each of the 24
// values is followed by ';', so "2.5;" plus 23 times "0;" makes 4 + 46 = 50 characters.
TEST(DeviceInfoList, NominalFreqRangeAndText) {
  TQX_DeviceInfo info;
  EXPECT_EQ(info.SerialNumber(), 0xFFFFFFFFu);
  info.SetNominalFreq(0, 1);
  info.SetNominalFreq(25, 1);
  EXPECT_EQ(info.GetNominalFreq(0), 0);
  EXPECT_EQ(info.GetNominalFreq(25), 0);
  TFormatSettings saved = SetDefaultFormatSettings({'.', ','});
  info.SetNominalFreq(1, 2.5);
  std::string s = info.GetNominalFreqString();
  SetDefaultFormatSettings(saved);
  EXPECT_EQ(s.substr(0, 6), "2.5;0;");
  EXPECT_EQ(s.size(), 4u + 23u * 2u);
}

// Two threads add serials 0..49 and 25..74, ten times each. The overlap 25..49 must still end in
// one entry per serial, 75 in all, so the lookup and the insert in AddInfo must not interleave
// between threads.
TEST(DeviceInfoList, ConcurrentAddInfoKeepsOneItemPerSerial) {
  TQX_DeviceInfoList list;
  auto worker = [&](uint32_t base) {
    for (uint32_t i = 0; i < 500; ++i) {
      auto* d = new TQX_DeviceInfo;
      d->SetSerialNumber(base + i % 50);
      list.AddInfo(d, true);
    }
  };
  std::thread a(worker, 0), b(worker, 25);
  a.join();
  b.join();
  EXPECT_EQ(list.Count(), 75);
}

// Channels are separated by '/', and each is valueA;valueB;active using the settings' decimal
// separator. Empty text clears every channel, and fewer than three fields fails with "Format
// error". Spaces around the active field are accepted.
TEST(FHRSettings, FromStringTable) {
  TFHRSettings s;
  s.FormatSettings = {'.', ','};
  EXPECT_TRUE(s.FromString(""));
  for (const auto& c : s.FHRChannels) EXPECT_FALSE(c.Active);

  EXPECT_FALSE(s.FromString("1;2"));
  EXPECT_EQ(s.ErrorStr, "Format error");

  ASSERT_TRUE(s.FromString("1,5;2;1"));
  EXPECT_DOUBLE_EQ(s.FHRChannels[0].ValueA, 1.5);
  EXPECT_TRUE(s.FHRChannels[0].Active);

  ASSERT_TRUE(s.FromString("0;2;1/3;4; 1 "));
  EXPECT_FALSE(s.FHRChannels[0].Active);  // a zero value is never active
  EXPECT_TRUE(s.FHRChannels[1].Active);

  // Parsing stops at the first bad field, but channels already read keep their new values.
  EXPECT_FALSE(s.FromString("1;2;1/x;2;1"));
  EXPECT_EQ(s.ErrorStr, "'x' is not a valid floating point value");
  EXPECT_DOUBLE_EQ(s.FHRChannels[0].ValueA, 1.0);  // read before the failure
  for (const char* text : {"nan;1;1", "1;inf;1", "-INF;1;1"}) {  // never written to a device
    EXPECT_FALSE(s.FromString(text)) << text;
    EXPECT_NE(s.ErrorStr.find("is not a valid floating point value"), std::string::npos) << text;
  }

  std::string many;
  // Builds 25 channel parts; only the first 24 are read.
  for (int i = 0; i < 25; ++i) many.append(i ? "/" : "").append("1;2;1");
  EXPECT_TRUE(s.FromString(many));  // the 25th part is ignored
}

// Writes with each separator and reads the text back with the same settings. The twelve-decimal
// output must give equal settings, and ToAnsiString must give the same text.
TEST(FHRSettings, TextRoundTripWithBothSeparators) {
  for (char sep : {'.', ','}) {
    TFHRSettings s;
    s.FormatSettings = {sep, sep == '.' ? ',' : '.'};
    s.FHRChannels[0] = {2, 1, 1.0L, true};
    s.FHRChannels[5] = {12.5, -3.25, 1.0L, false};
    std::string text = s.ToString();
    if (sep == '.') {
      EXPECT_EQ(text.substr(0, 37), "2.000000000000;1.000000000000;1/0;0;0");
    }
    TFHRSettings back;
    back.FormatSettings = s.FormatSettings;
    ASSERT_TRUE(back.FromString(text)) << back.ErrorStr;
    EXPECT_TRUE(back.IsEqual(s));
    EXPECT_EQ(back.ToAnsiString(), text);
  }
}

// Update counts the active channels and sets each Factor; equal values give a Factor of 1.0.
// GetBytes returns four 128-byte slices, each starting with its number 1 to 4. Six 17-byte
// channels follow from byte 1, each a double, eight more bytes, then the active flag at +16. That
// fills bytes 1 to 102 and leaves 103 to 127 zero.
TEST(FHRSettings, UpdateAndGetBytesLayout) {
  TFHRSettings s;
  s.FHRChannels[0] = {3, 1, 0, true};
  s.FHRChannels[7] = {5, 5, 0, true};  // equal values must not fail
  s.Update();
  EXPECT_EQ(s.FHRChannelCount, 2);
  EXPECT_DOUBLE_EQ(static_cast<double>(s.FHRChannels[0].Factor), 5e6);
  EXPECT_DOUBLE_EQ(static_cast<double>(s.FHRChannels[7].Factor), 1.0);
  TArrayOfByte b = s.GetBytes();
  ASSERT_EQ(b.size(), 512u);
  for (int slice = 0; slice < 4; ++slice) {
    EXPECT_EQ(b[128 * slice], slice + 1);
    for (int i = 103; i < 128; ++i) EXPECT_EQ(b[128 * slice + i], 0) << slice << ":" << i;
  }
  double a;
  // Channel 1 starts at byte 1 of slice 1. Channel 8, the second channel of slice 2, starts at 128
  // + 1 + 17.
  std::memcpy(&a, &b[1], 8);
  EXPECT_EQ(a, 3.0);
  EXPECT_EQ(b[1 + 16], 1);
  // channel 8 is the second channel of slice 2
  std::memcpy(&a, &b[128 + 1 + 17], 8);
  EXPECT_EQ(a, 5.0);
  EXPECT_EQ(b[128 + 1 + 17 + 16], 1);
}

TEST(HighResValue, FormatTable) {
  const TFormatSettings point{'.', ','};
  struct Row {
    int64_t i;
    double f;
    int decimals;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {0, -0.25, 8, std::string(15, ' ') + "-0.25000000"},
      {12, 0.999999999, 8, std::string(15, ' ') + "13.00000000"},
      {5, -0.25, 8, std::string(16, ' ') + "4.75000000"},
      {-3, -0.25, 8, std::string(15, ' ') + "-3.25000000"},
      {-1, 0.5, 8, std::string(15, ' ') + "-0.50000000"},
      {-3, -0.9999999999, 8, std::string(15, ' ') + "-4.00000000"},
      {1234567, 0.5, 3, std::string(15, ' ') + "1234567.500"},
  };
  for (const auto& r : rows) {
    std::string s = FormatHighResValue({r.i, r.f}, r.decimals, point);
    EXPECT_EQ(s, r.expect) << r.i << " " << r.f;
    EXPECT_EQ(s.size(), 26u);
  }
  // A comma separator changes only the separator character; width and alignment stay the same.
  EXPECT_EQ(FormatHighResValue({0, 0.5}, 8, {',', '.'}), std::string(16, ' ') + "0,50000000");
}

// Splitting keeps the sign on both parts. Normalising moves whole units between the parts until
// the fraction has the sign of the total and is below 1 in size. For example, 5 - 0.25 becomes 4 +
// 0.75, and 1 + 2.5 becomes 3 + 0.5.
TEST(HighResValue, SplitAndNormalize) {
  THighResValue v = SplitHighResValue(-2.75);
  EXPECT_EQ(v.IntPart, -2);
  EXPECT_DOUBLE_EQ(v.Frac, -0.75);
  THighResValue n = NormalizeHighResValue({5, -0.25});
  EXPECT_EQ(n.IntPart, 4);
  EXPECT_DOUBLE_EQ(n.Frac, 0.75);
  n = NormalizeHighResValue({-1, 0.5});
  EXPECT_EQ(n.IntPart, 0);
  EXPECT_DOUBLE_EQ(n.Frac, -0.5);
  n = NormalizeHighResValue({1, 2.5});
  EXPECT_EQ(n.IntPart, 3);
  EXPECT_DOUBLE_EQ(n.Frac, 0.5);
}

// A value whose whole part does not fit 64 bits is never converted (the
// conversion would be undefined and invent a number): it is refused as it is.
TEST(HighResValue, ValuesBeyond64BitsAreRefused) {
  // 2^63 is one past INT64_MAX, so it and anything larger cannot be a whole part. The table shows
  // -2^63 is refused as well.
  const double two63 = 9223372036854775808.0;
  struct Row {
    const char* name;
    THighResValue v;
    bool fits;
  };
  const Row rows[] = {
      {"NaN", {0, std::nan("")}, false},
      {"infinite", {0, -HUGE_VAL}, false},
      {"1e308", {0, 1e308}, false},
      {"2^63", {0, two63}, false},
      {"-2^63", {0, -two63}, false},
      {"sum beyond the top", {INT64_MAX - 1, 2.5}, false},
      {"sum beyond the bottom", {INT64_MIN + 1, -2.5}, false},
      {"large but whole", {1, 4.0e18}, true},
      {"borrow across zero", {5, -0.25}, true},
  };
  // A refused value formats as "invalid", right-aligned to the same 26 characters as any other (19
  // spaces plus 7 letters).
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    THighResValue v = r.v;
    EXPECT_EQ(TryNormalizeHighResValue(v), r.fits);
    if (!r.fits) {
      EXPECT_EQ(FormatHighResValue(r.v, 8), std::string(19, ' ') + "invalid");
    }
  }
  // Split alone does not convert these: IntPart stays 0, and finite inputs keep their whole value
  // in Frac.
  for (double x : {std::nan(""), HUGE_VAL, 1e308, two63, -two63}) {
    const THighResValue v = SplitHighResValue(x);
    EXPECT_EQ(v.IntPart, 0) << x;
    if (std::isfinite(x)) {
      EXPECT_EQ(v.Frac, x);
    }
  }
}
