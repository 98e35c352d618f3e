// The HID link's reports as byte tables: commands cut into output reports,
// messages taken apart from input reports, and the report summary.
#include <gtest/gtest.h>

#include "core/byte_string.h"
#include "core/log/redact.h"
#include "tests/transports/usb/usb_test_util.h"
#include "transports/usb/hid_wire.h"

using usbtest::Bytes;

namespace {

// An input report of n bytes: id 0, count, payload area (payload first, then
// zeros), write and read pointer, last byte.
std::string InputReport(uint8_t count, const std::string& payload, uint32_t wp = 0x00001000, uint32_t rp = 0x00000F00,
                        size_t n = 65, uint8_t last = 0x5A) {
  std::string r(n, '\0');
  r[1] = static_cast<char>(count);
  r.replace(2, std::min(payload.size(), n - 11), payload.substr(0, n - 11));
  for (int i = 0; i < 4; ++i) {
    r[n - 9 + i] = static_cast<char>(wp >> (24 - 8 * i));
    r[n - 5 + i] = static_cast<char>(rp >> (24 - 8 * i));
  }
  r[n - 1] = static_cast<char>(last);
  return r;
}

// The reports of one continued message of `payload`: count byte, payload and
// padding, then the pointers at the end of the last report, cut into reports
// of n bytes (bytes 1 .. n-2 of each carry the message).
std::vector<std::string> ContinuedReports(const std::string& payload, size_t reports, size_t n = 65) {
  const size_t per = n - 2;
  std::string message(per * reports, '\0');
  message[0] = static_cast<char>(payload.size() + 8);
  message.replace(1, payload.size(), payload);
  const std::string pointers = Bytes({0, 0, 0x20, 0x00, 0, 0, 0x1F, 0x00});
  message.replace(message.size() - 8, 8, pointers);
  std::vector<std::string> out;
  for (size_t i = 0; i < reports; ++i) out.push_back(std::string(1, '\0') + message.substr(i * per, per) + "\x5A");
  return out;
}

std::string Counted(size_t n, char first = 1) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i));
  return s;
}

}  // namespace

// ---- Output reports --------------------------------------------------------------------

TEST(HidCommandPieces, AShortCommandFillsOneReport) {
  const auto pieces = HidCommandPieces(Bytes({0x85, 0x10}), 64);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].data, Bytes({0x02, 0x85, 0x10}) + std::string(61, '\0'));
  EXPECT_TRUE(pieces[0].first);
  EXPECT_EQ(pieces[0].logHex, AnsiToHex(pieces[0].data));
  EXPECT_EQ(HidOutputReport(pieces[0].data), Bytes({0x00, 0x02, 0x85, 0x10}) + std::string(61, '\0'));
}

// A command longer than one report continues in the next: the length byte
// and 63 command bytes, then the rest padded with zeros.
TEST(HidCommandPieces, ALongCommandContinuesInTheNextReports) {
  struct Case {
    size_t length;
    size_t reports;
    size_t lastBytes;  // command bytes in the last report
  };
  for (const Case c : {Case{62, 1, 62}, Case{63, 1, 63}, Case{64, 2, 1}, Case{70, 2, 7}, Case{200, 4, 9}}) {
    SCOPED_TRACE(c.length);
    const std::string cmd = std::string(1, '\x85') + Counted(c.length - 1, 0x20);
    const auto pieces = HidCommandPieces(cmd, 64);
    ASSERT_EQ(pieces.size(), c.reports);
    EXPECT_EQ(static_cast<uint8_t>(pieces[0].data[0]), c.length);
    std::string joined;
    for (const auto& p : pieces) {
      EXPECT_EQ(p.data.size(), 64u);
      joined += p.data;
    }
    EXPECT_EQ(joined, std::string(1, static_cast<char>(c.length)) + cmd + std::string(64 * c.reports - c.length - 1, '\0'));
    EXPECT_EQ(pieces.back().data.substr(c.reports == 1 ? 1 : 0, c.lastBytes), cmd.substr(c.length - c.lastBytes));
    for (size_t i = 1; i < pieces.size(); ++i) EXPECT_FALSE(pieces[i].first);
  }
}

TEST(HidCommandPieces, SeventyBytesGoOutAsTwoReportsOf65) {
  const std::string cmd = Counted(70, 0x30);
  const auto pieces = HidCommandPieces(cmd, 64);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(HidOutputReport(pieces[0].data), Bytes({0x00, 0x46}) + cmd.substr(0, 63));
  EXPECT_EQ(HidOutputReport(pieces[1].data), std::string(1, '\0') + cmd.substr(63) + std::string(57, '\0'));
}

TEST(HidCommandPieces, NothingForACommandOverOneLengthByte) {
  EXPECT_TRUE(HidCommandPieces(std::string(256, 'x'), 64).empty());
  EXPECT_EQ(HidCommandPieces(std::string(255, 'x'), 64).size(), 4u);
  EXPECT_TRUE(HidCommandPieces(Bytes({0x01}), 0).empty());
}

// The configuration block with its password spans two reports: no piece's
// log shows a password byte, the first shows the masked command.
TEST(HidCommandPieces, SecretsNeverShowInAPiecesLog) {
  std::string block(80, '\x11');
  block.replace(76, 4, "\xA1\xB2\xC3\xD4");
  const std::string cmd = Bytes({0x85, 0x22}) + block;
  const auto pieces = HidCommandPieces(cmd, 64);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].data + pieces[1].data, std::string(1, 82) + cmd + std::string(45, '\0'));
  EXPECT_NE(pieces[0].logHex.find(kRedactionMask), std::string::npos);
  EXPECT_EQ(pieces[1].logHex, kRedactionMask);
  for (const auto& p : pieces) EXPECT_EQ(p.logHex.find("A1B2C3D4"), std::string::npos) << p.logHex;

  const std::string login = Bytes({0x85, 0x12, 1, 2, 3, 4, 5, 6, 7, 8});
  const auto one = HidCommandPieces(login, 64);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].logHex.rfind("0A8512" + std::string(kRedactionMask), 0), 0u) << one[0].logHex;
}

// ---- Input messages ---------------------------------------------------------------------

// One report per row: the payload the message gives, and whether it is full
// and a stream interruption.
TEST(HidMessage, OneReport) {
  struct Case {
    const char* name;
    std::string report;
    std::string payload;
    bool full;
    bool cleared;
  };
  const std::string area54 = Counted(54);
  const Case cases[] = {
      {"full", InputReport(62, area54), area54, true, false},
      {"short", InputReport(8 + 5, Counted(12)), Counted(5), false, false},
      // A count below 8 wraps like any other ((count - 8) & $FF) and is
      // bounded by the payload area: no malformed count reads as "cleared".
      {"count below 8", InputReport(3, Counted(12)), Counted(12) + std::string(42, '\0'), false, false},
      {"count 7, clamped to the area", InputReport(7, area54), area54, false, false},
      {"all zero", std::string(65, '\0'), std::string(54, '\0'), false, true},
      {"full, zero payload", InputReport(62, std::string(54, '\0')), std::string(54, '\0'), true, true},
      {"count 8", InputReport(8, Counted(12)), "", false, true},
      {"shortest report", InputReport(9, "\x7E", 0, 0, 12), "\x7E", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THidMessage m;
    m.Start(c.report);
    EXPECT_FALSE(m.continued);
    EXPECT_FALSE(m.NeedsMore());
    const std::string data = m.Data();
    EXPECT_EQ(data.size(), c.report.size() - 10);  // count byte + payload area
    EXPECT_EQ(HidMessagePayload(data), c.payload);
    EXPECT_EQ(m.Full(), c.full);
    EXPECT_EQ(HidPayloadIsCleared(HidMessagePayload(data)), c.cleared);
  }
}

TEST(HidMessage, PointersOfTheReport) {
  THidMessage m;
  m.Start(InputReport(13, "abcde", 0x01020304, 0x0A0B0C0D));
  EXPECT_EQ(m.WritePointer(), 0x01020304u);
  EXPECT_EQ(m.ReadPointer(), 0x0A0B0C0Du);
}

// A count beyond the report announces a message continued in the following
// reports; the 8 pointer bytes at the end of the last one are removed.
TEST(HidMessage, ContinuedOverSeveralReports) {
  struct Case {
    size_t payload;
    size_t reports;
  };
  for (const Case c : {Case{80, 2}, Case{115, 2}, Case{150, 3}, Case{247, 5}}) {
    SCOPED_TRACE(c.payload);
    const std::string payload = Counted(c.payload, 0x40);
    const auto reports = ContinuedReports(payload, c.reports);
    THidMessage m;
    m.Start(reports[0]);
    EXPECT_TRUE(m.continued);
    size_t taken = 1;
    while (m.NeedsMore()) {
      ASSERT_LT(taken, reports.size());
      EXPECT_TRUE(m.Add(reports[taken++]));
    }
    EXPECT_EQ(taken, c.reports);
    EXPECT_EQ(HidMessagePayload(m.Data()), payload);
    EXPECT_EQ(m.WritePointer(), 0x2000u);
    EXPECT_EQ(m.ReadPointer(), 0x1F00u);
    EXPECT_FALSE(m.Full());
  }
}

// A message that stops at exactly `count` collected bytes is one byte short
// of its announced payload: it gives what arrived and never reads past it.
TEST(HidMessage, AMessageThatComesUpShortGivesWhatArrived) {
  const auto reports = ContinuedReports(Counted(117, 0x40), 2);
  std::string first = reports[0];
  first[1] = static_cast<char>(126);  // collected after two reports: 126 bytes
  THidMessage m;
  m.Start(first);
  ASSERT_TRUE(m.NeedsMore());
  m.Add(reports[1]);
  EXPECT_FALSE(m.NeedsMore());
  const std::string data = m.Data();
  EXPECT_EQ(static_cast<uint8_t>(data[0]), 117u);
  EXPECT_EQ(HidMessagePayload(data), Counted(117, 0x40));
}

TEST(HidMessage, AReportThatAddsNothingEndsTheMessage) {
  THidMessage m;
  m.Start(ContinuedReports(Counted(100), 2)[0]);
  EXPECT_FALSE(m.Add(std::string(2, '\0')));
  EXPECT_TRUE(m.NeedsMore());
}

TEST(HidMessagePayload, BoundedByTheData) {
  EXPECT_EQ(HidMessagePayload(""), "");
  EXPECT_EQ(HidMessagePayload(Bytes({200, 1, 2})), Bytes({1, 2}));
  EXPECT_EQ(HidMessagePayload(Bytes({1, 7, 8})), Bytes({7}));
}

// ---- Summary ------------------------------------------------------------------------------

TEST(HidReportSummary, Layout) {
  const std::string r = InputReport(13, "\x01\x02\x03\x04\x05", 0x01020304, 0x0A0B0C0D, 20, 0x5A);
  EXPECT_EQ(HidReportSummary(r), "20   00 0D 010203040500000000 01020304 0A0B0C0D 5A");
  EXPECT_EQ(HidReportSummary(r, true), "20   00 0D " + std::string(kRedactionMask) + " 01020304 0A0B0C0D 5A");

  // From 60 payload bytes on, the first and last 16 only.
  const std::string area = Counted(69);
  const std::string big = InputReport(77, area, 0, 0, 80);
  EXPECT_EQ(HidReportSummary(big), "80   00 4D " + AnsiToHex(area.substr(0, 16)) + " ...... " +
                                       AnsiToHex(area.substr(53)) + " 00000000 00000000 5A");
  // Too short for the layout: its bytes as they are.
  EXPECT_EQ(HidReportSummary(Bytes({0, 9, 1})), "3   000901");
}
