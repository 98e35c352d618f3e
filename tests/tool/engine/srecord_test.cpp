/*
 * Tests for the S-record line parser ParseSRecord, its checksum check, and the hex helpers. A
 * table of lines sets out what each field holds after parsing, including on errors. The last test
 * runs objcopy and srec_cat on a random binary and rebuilds that binary from the records they
 * write.
 */
#include "tool/engine/srecord.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "core/byte_string.h"
#include "tests/support/temp_folder.h"

namespace {

// Expected parser output for one line. An empty error means the line parsed.
struct Row {
  std::string line;
  uint8_t typ, count;
  uint32_t address;
  std::string dataHex;
  uint8_t checksum;
  std::string error;
};

TEST(SRecord, LineTable) {
  // Count 0x13 is 19 bytes: 2 address, 16 data and 1 checksum. Only 9 data bytes are present,
  // ending at character 26, so the error names position 27.
  const std::string s1Short = "S1130000285F245F2212226A00";  // cut inside its data
  const Row rows[] = {
      {"", 0, 0, 0, "", 0, "Null string"},
      {"S4030000FC", 0, 0, 0, "", 0, "No S-Record: unknown type=S4"},
      {"s1030000FC", 0, 0, 0, "", 0, "No S-Record: unknown type=s1"},
      {"S", 0, 0, 0, "", 0, "No S-Record: unknown type=S"},
      {"S1", 1, 0, 0, "", 0, "No hex value (S1) on position 3"},
      {"S1G3", 1, 0, 0, "", 0, "No hex value (S1G3) on position 3"},
      {"S10500", 1, 5, 0, "", 0, "No address value (S10500) on position 5"},
      {"S1050X00", 1, 5, 0, "", 0, "No address value (S1050X00) on position 5"},
      // Valid, with a wrong checksum kept as it is.
      {"S1060010010203AA", 1, 6, 0x0010, "010203", 0xAA, ""},
      {"S1060010010203e3", 1, 6, 0x0010, "010203", 0xE3, ""},  // lower case
      {"S3150001000000112233445566778899AABBCCDDEEFF42", 3, 0x15, 0x00010000,
       "00112233445566778899AABBCCDDEEFF", 0x42, ""},
      {"S2080100001122334455", 2, 8, 0x010000, "11223344", 0x55, ""},
      {"S00F000068656C6C6F202020202000003C", 0, 0x0F, 0, "", 0x68, ""},
      {"S70520000000DA", 7, 5, 0x20000000, "", 0xDA, ""},
      {"S804010000FA", 8, 4, 0x010000, "", 0xFA, ""},
      {"S9030000FC", 9, 3, 0, "", 0xFC, ""},
      {"S5030003F9", 5, 3, 0x0003, "", 0xF9, ""},
      // Tail beyond the count is ignored.
      {"S1040000AA51FFFFFF", 1, 4, 0, "AA", 0x51, ""},
      // Counts smaller than the address needs: no data (no wrap to 253..255).
      {"S1020000FD", 1, 2, 0, "", 0xFD, ""},
      {"S3030000000099", 3, 3, 0, "", 0x99, ""},
      {"S3000000000011", 3, 0, 0, "", 0x11, ""},
      // Odd digits / cut lines.
      {"S1050000AB", 1, 5, 0, "AB", 0, "No hex value (S1050000AB) on position 11"},
      {"S1050000ABC", 1, 5, 0, "AB", 0, "No hex value (S1050000ABC) on position 11"},
      {"S1050000ZZ00", 1, 5, 0, "", 0, "No hex value (S1050000ZZ00) on position 9"},
      {"S1040000AA5", 1, 4, 0, "AA", 0, "No hex value (S1040000AA5) on position 11"},
      {s1Short, 1, 0x13, 0, "285F245F2212226A00", 0, "No hex value (" + s1Short + ") on position 27"},
      {"S70520000000", 7, 5, 0x20000000, "", 0, "No hex value (S70520000000) on position 13"},
      {"S1 30000FC", 1, 0, 0, "", 0, "No hex value (S1 30000FC) on position 3"},
  };
  // Error and Data start out stale to show the parser overwrites both, even for valid lines and
  // errors.
  for (const auto& r : rows) {
    TSRecord rec;
    rec.Error = "stale";
    rec.Data = "stale";
    ParseSRecord(r.line, rec);
    EXPECT_EQ(rec.Error, r.error) << r.line;
    EXPECT_EQ(rec.Typ, r.typ) << r.line;
    EXPECT_EQ(rec.Count, r.count) << r.line;
    EXPECT_EQ(rec.Address, r.address) << r.line;
    EXPECT_EQ(StringToHex(rec.Data), r.dataHex) << r.line;
    EXPECT_EQ(rec.CheckSum, r.checksum) << r.line;
  }
}

TEST(SRecord, ChecksumAndHelpers) {
  TSRecord rec;
  // The checksum is the ones' complement of the byte sum: 06+00+10+01+02+03 = 0x1C, ~0x1C = 0xE3.
  ParseSRecord("S1060010010203E3", rec);
  EXPECT_TRUE(SRecordChecksumOk(rec));
  ParseSRecord("S1060010010203E2", rec);
  EXPECT_FALSE(SRecordChecksumOk(rec));
  ParseSRecord("S30900001000DEADBEEFAE", rec);
  EXPECT_EQ(rec.Error, "");
  EXPECT_TRUE(SRecordChecksumOk(rec));

  uint32_t v = 0;
  EXPECT_TRUE(HexToInt("fF", v));
  EXPECT_EQ(v, 0xFFu);
  EXPECT_TRUE(HexStrToInt("12345678", v));
  EXPECT_EQ(v, 0x12345678u);
  // Hex parsing rejects empty text, a prefix, a sign, a blank, more than eight digits, and non-hex
  // digits.
  for (const char* bad : {"", "$12", "-1", " 1", "123456789", "1g"}) EXPECT_FALSE(HexToInt(bad, v)) << bad;
  EXPECT_TRUE(IsSRecord("S9"));
  EXPECT_FALSE(IsSRecord("S6"));
}

// Files written by real tools, read back into the binary they came from.
struct ToolCase {
  // Used for SCOPED_TRACE, to tell the cases apart.
  std::string name;
  // The tool must be on the PATH; the run fails unless std::system returns 0.
  std::string command;  // {in} and {out} replaced
  // Address of the binary's first byte in the written file.
  uint32_t base;
  // The only data record type (S1, S2 or S3) the file may hold.
  int dataType;
};

// Each tool writes 2-, 3- and 4-byte addresses, which should give S1, S2 and S3 data records.
const ToolCase kToolCases[] = {
    {"objcopy_S19", "objcopy -I binary -O srec --change-addresses 0x1000 {in} {out}", 0x1000, 1},
    {"objcopy_S28", "objcopy -I binary -O srec --change-addresses 0x20000 {in} {out}", 0x20000, 2},
    {"objcopy_S37", "objcopy -I binary -O srec --srec-forceS3 --change-addresses 0x30000000 {in} {out}",
     0x30000000, 3},
    {"srec_cat_S19", "srec_cat {in} -binary -offset 0x0100 -o {out} -motorola -address-length=2", 0x0100, 1},
    {"srec_cat_S28", "srec_cat {in} -binary -offset 0x010000 -o {out} -motorola -address-length=3", 0x010000, 2},
    {"srec_cat_S37", "srec_cat {in} -binary -offset 0x20000000 -o {out} -motorola -address-length=4", 0x20000000, 3},
};

TEST(SRecordTools, FilesFromObjcopyAndSrecCatReadBackToTheBinary) {
  for (const auto& c : kToolCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempFolder temp;
    const std::filesystem::path dir(temp.path());
    // The fixed seed makes every case use the same 3000 bytes.
    std::mt19937 rng(11);
    std::string binary(3000, '\0');
    for (char& ch : binary) ch = static_cast<char>(rng() & 0xFF);
    std::ofstream(dir / "in.bin", std::ios::binary) << binary;
    std::string cmd = c.command;
    cmd.replace(cmd.find("{in}"), 4, (dir / "in.bin").string());
    cmd.replace(cmd.find("{out}"), 5, (dir / "out.srec").string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    std::ifstream in(dir / "out.srec");
    std::string line, image(binary.size(), '\0');
    std::map<int, int> types;
    while (std::getline(in, line)) {
      // Tools may write CR LF line ends; the CR is dropped before parsing.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      TSRecord rec;
      ParseSRecord(line, rec);
      ASSERT_EQ(rec.Error, "") << line;
      ++types[rec.Typ];
      // Header, count and start records are counted but carry no image data.
      if (rec.Typ < 1 || rec.Typ > 3) continue;
      EXPECT_TRUE(SRecordChecksumOk(rec)) << line;
      ASSERT_GE(rec.Address, c.base) << line;
      // The bounds are checked before the replace, so a stray address fails the test instead of
      // writing past the image.
      ASSERT_LE(rec.Address - c.base + rec.Data.size(), image.size()) << line;
      image.replace(rec.Address - c.base, rec.Data.size(), rec.Data);
    }
    EXPECT_EQ(image, binary);
    EXPECT_GT(types[c.dataType], 0);
    // Each data type other than the expected one must not appear at all.
    for (int t = 1; t <= 3; ++t) {
      if (t != c.dataType) {
        EXPECT_EQ(types[t], 0) << t;
      }
    }
  }
}

}  // namespace
