/*
 * Tests for the flash configuration record TQX_FlashVariables: clearing, feature bit texts,
 * bit-field setters, and decoding and encoding the binary configuration block. They also cover
 * nickname encoding, Latin-1 device text and dotted address forms, with the ESP integer key store
 * last. FixtureBlock builds one 80-byte block that the decode and round-trip tests read.
 * DecodeVariants edits a copy of it in place, so each later change there builds on the earlier
 * ones.
 */
#include "tool/engine/flash_variables.h"

#include <gtest/gtest.h>

#include "tests/support/hex_bytes.h"

using testsupport::HexBytes;

namespace {

// A block with distinct bytes in every field.
std::string FixtureBlock() {
  // Name field is bytes 0..39: text, a NUL, then 0xFF padding up to 40 bytes.
  std::string b = "Node-7";
  b += '\0';
  b.resize(40, '\xFF');
  // Bytes 40..47 are not decoded into any field; the round-trip test checks that encoding leaves
  // them as read.
  b += HexBytes("11 22 33 44 55 66 77 88");  // kept bytes
  b += HexBytes("12 34 56 78");              // serial
  b += HexBytes("C0 A8 01 14");              // 192.168.1.20
  b += HexBytes("FF FF FF 00");              // 255.255.255.0
  b += HexBytes("C0 A8 01 01");              // 192.168.1.1
  b += HexBytes("04 00");                    // port 1024
  b += HexBytes("00 05");                    // features
  b += HexBytes("80 00 01 23");              // CAN rx, extended
  b += HexBytes("00 00 04 56");              // CAN tx
  b += HexBytes("CA FE BA BE");              // password
  return b;
}

// Clear fills the serial with all ones and the port with 1024, and reads as ZEB with both feature
// texts "unknown". ClearESP then zeroes the serial and HardFeature but leaves the port at 1024.
TEST(FlashVariables, ClearedRecordIsUnknownButReadsZebBit) {
  TQX_FlashVariables v;
  v.Clear();
  EXPECT_TRUE(v.IsHardZEB());
  EXPECT_EQ(v.GetHardFeatureString(), "unknown");
  EXPECT_EQ(v.GetHardFeatureESPString(), "unknown");
  EXPECT_EQ(v.ManagementPort, 1024);
  EXPECT_EQ(v.SerialNumber, 0xFFFFFFFFu);
  v.ClearESP();
  EXPECT_EQ(v.SerialNumber, 0u);
  EXPECT_EQ(v.HardFeature, 0);
  EXPECT_EQ(v.ManagementPort, 1024);
}

TEST(FlashVariables, CheckHardFeature) {
  struct Case {
    uint16_t value;
    bool ok;
    uint16_t stored;
  } cases[] = {{0x0000, false, 0x0000}, {0x0100, false, 0x0100}, {0x0005, true, 0x0005}, {0xFFFF, true, 0x4242}};
  for (const auto& c : cases) {
    TQX_FlashVariables v;
    v.HardFeature = 0x4242;
    EXPECT_EQ(v.CheckHardFeature(c.value), c.ok) << c.value;
    EXPECT_EQ(v.HardFeature, c.stored) << c.value;
  }
}

TEST(FlashVariables, FeatureTexts) {
  TQX_FlashVariables v;
  v.HardFeature = 0x07;
  EXPECT_EQ(v.GetHardFeatureString(), "ZEB, S, U");
  v.HardFeature = 0x0A;
  EXPECT_EQ(v.GetHardFeatureString(), "ZR40, U");
  v.HardFeature = 0xF2;
  // Set bits 4..7 with no name read as BitN.
  EXPECT_EQ(v.GetHardFeatureString(), "ULM, U, Bit4, Bit5, Bit6, Bit7");
  v.HardFeature = 0x7D;
  // 0x7D has six bits set (0, 2, 3, 4, 5, 6), and the text has six names in that bit order.
  EXPECT_EQ(v.GetHardFeatureESPString(), "ZEB, PLK, serial, analog, CAN, static IP");
  v.HardFeature32 = 0xAB;
  EXPECT_EQ(v.GetHardFeature32String(), "000000AB");
}

TEST(FlashVariables, BitFieldSetters) {
  TQX_FlashVariables v;
  // Only the low byte is kept. The CF form holds it byte-swapped: 0x34 -> 0x3400.
  v.SetHardFeature(0x1234);
  EXPECT_EQ(v.HardFeature, 0x0034);
  EXPECT_EQ(v.HardFeature_CFFormat, 0x3400);
  EXPECT_TRUE(v.ChangedFlags & flashcfg::kChangedHardFeature);
  v.SetHardFeature(0xFFFF);
  EXPECT_EQ(v.HardFeature, 0xFFFF);

  v.HardFeature32 = 0xAABBCCDD;
  // The ref error lives in bits 16..17, so 5 is cut to 1 and byte 0xBB becomes 0xB9. The test
  // expects the value 3 in those bits to read back as 1.
  v.SetHardRefError(5);
  EXPECT_EQ(v.HardFeature32, 0xAAB9CCDDu);
  EXPECT_EQ(v.GetHardRefError(), 1u);
  v.HardFeature32 = 0x00030000;
  EXPECT_EQ(v.GetHardRefError(), 1u);
  v.SetHardRefError(2);
  EXPECT_EQ(v.GetHardRefError(), 2u);

  v.HardFeature32 = 0x11223344;
  v.SetHard0_7(0x1FF);
  v.SetHard24_31(0x99);
  EXPECT_EQ(v.HardFeature32, 0x992233FFu);
  // Bits 8..23 take only 16 bits of the value: 0x12345 -> 0x2345.
  v.SetHard8_23(0x12345);
  EXPECT_EQ(v.HardFeature32, 0x992345FFu);
  EXPECT_EQ(v.GetHard8_23(), 0x2345u);

  v.PPI = 0xFFF00000;
  v.SetPPIoffset(0x1234);
  v.SetPPIuserDependend(true);
  v.SetPPIintervalIndex(0x1F);
  // Offset 0x1234 fills bits 0..14 and the user bit is bit 15 (0x9234). The interval index 0x1F is
  // cut to 0xF in bits 16..19. The top 0xFFF comes from the starting value.
  EXPECT_EQ(v.PPI, 0xFFFF9234u);
  EXPECT_EQ(v.GetPPIintervalIndex(), 0xFu);
  EXPECT_EQ(v.GetPPIoffset(), 0x1234u);
  v.SetPPIuserDependend(false);
  EXPECT_FALSE(v.GetPPIuserDependend());
  EXPECT_EQ(v.PPI, 0xFFFF1234u);
  v.SetPPIoffset(0x8000);  // 15 bits: the user bit stays as it was
  EXPECT_EQ(v.PPI, 0xFFFF0000u);

  v.SetESPBaudRate(115200);
  // The rate is stored in hundreds, dropping the rest: 115250 also gives 1152.
  EXPECT_EQ(v.ReservedInt9, 1152u);
  EXPECT_EQ(v.GetESPBaudRate(), 115200u);
  v.SetESPBaudRate(115250);
  EXPECT_EQ(v.ReservedInt9, 1152u);
}

TEST(FlashVariables, DecodeFixtureBlock) {
  TQX_FlashVariables v;
  v.Clear();
  ASSERT_TRUE(DecodeFlashConfigurationCF(FixtureBlock(), v));
  EXPECT_TRUE(v.updated);
  EXPECT_EQ(v.NickName, "Node-7");
  EXPECT_EQ(v.SerialNumber, 0x12345678u);
  // The CF form is the serial with its bytes swapped.
  EXPECT_EQ(v.SerialNumber_CFFormat, 0x78563412u);
  EXPECT_EQ(v.IPAddress, "192.168.1.20");
  EXPECT_EQ(v.Subnetmask, "255.255.255.0");
  EXPECT_EQ(v.Gateway, "192.168.1.1");
  EXPECT_EQ(v.ManagementPort, 1024);
  EXPECT_EQ(v.ChangedFlags, 0);
  EXPECT_EQ(v.HardFeature, 0x0005);
  // The top bit of the receive ID marks an extended CAN identifier.
  EXPECT_EQ(v.CANRxID, 0x80000123u);
  EXPECT_TRUE(v.CANRxID & 0x80000000u);
  EXPECT_EQ(v.CANTxID, 0x456u);
  EXPECT_EQ(v.Password, 0xCAFEBABEu);
}

TEST(FlashVariables, DecodeVariants) {
  std::string b = FixtureBlock();
  // Bytes 64..65 hold the port. The test expects 80 to be replaced by 1024, stored byte-swapped as
  // 0x0004, and flagged as changed.
  b[64] = 0x00;
  b[65] = 0x50;  // port 80
  b[0] = 'A';
  b[1] = 'B';
  b[2] = '\0';
  TQX_FlashVariables v;
  ASSERT_TRUE(DecodeFlashConfigurationCF(b, v));
  EXPECT_EQ(v.ManagementPort, 1024);
  EXPECT_EQ(v.ManagementPort_CFFormat, 0x0004);
  EXPECT_TRUE(v.ChangedFlags & flashcfg::kChangedPort);
  EXPECT_EQ(v.NickName, "AB");

  // A name starting with 0xFF reads as empty.
  b[0] = '\xFF';
  ASSERT_TRUE(DecodeFlashConfigurationCF(b, v));
  EXPECT_EQ(v.NickName, "");

  std::string full(40, 'x');
  b.replace(0, 40, full);
  // Forty name bytes with no NUL are kept whole.
  ASSERT_TRUE(DecodeFlashConfigurationCF(b, v));
  EXPECT_EQ(v.NickName, full);

  // Unset addresses read as empty text.
  b.replace(52, 4, std::string(4, '\xFF'));
  ASSERT_TRUE(DecodeFlashConfigurationCF(b, v));
  EXPECT_EQ(v.IPAddress, "");

  TQX_FlashVariables untouched;
  untouched.NickName = "keep";
  // Blocks too short to hold the fields fail and leave the record untouched, with updated still
  // false.
  EXPECT_FALSE(DecodeFlashConfigurationCF("", untouched));
  EXPECT_FALSE(DecodeFlashConfigurationCF(std::string(20, 'a'), untouched));
  EXPECT_EQ(untouched.NickName, "keep");
  EXPECT_FALSE(untouched.updated);
}

TEST(FlashVariables, NickNameEncoding) {
  struct Case {
    std::string name;
    std::string expect;
  } cases[] = {
      {"", std::string(40, '\xFF')},
      {std::string(38, 'n') + std::string(1, '\0'), std::string(38, 'n') + std::string(1, '\0') + "\xFF"},
      {std::string(39, 'n'), std::string(39, 'n') + std::string(1, '\0')},
      {std::string(41, 'n'), std::string(40, 'n')},
      {"AB", "AB" + std::string(1, '\0') + std::string(37, '\xFF')},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeNickNameCF(c.name), c.expect) << c.name.size();
}

TEST(FlashVariables, BlockRoundTripKeepsUntouchedBytes) {
  const std::string original = FixtureBlock();
  TQX_FlashVariables v;
  ASSERT_TRUE(DecodeFlashConfigurationCF(original, v));
  std::string block = original;  // the engine's buffer as last read
  v.EncodeFlashConfigurationCF(block);
  EXPECT_EQ(block, original);
}

TEST(FlashVariables, DeviceTextLatin1BothWays) {
  std::string all;
  for (int c = 0x20; c <= 0xFF; ++c) all += static_cast<char>(c);
  // Every byte from 0x20 to 0xFF survives the trip to UTF-8 and back. Characters outside Latin-1
  // and cut sequences become one '?' each, even a four-byte one.
  EXPECT_EQ(Utf8ToDeviceText(DeviceTextToUtf8(all)), all);
  EXPECT_EQ(Utf8ToDeviceText("\xE2\x82\xAC"), "?");       // euro sign
  EXPECT_EQ(Utf8ToDeviceText("a\xC3\xA4" "b"), "a\xE4" "b");  // a-umlaut
  EXPECT_EQ(Utf8ToDeviceText("\xC3"), "?");                // cut sequence
  EXPECT_EQ(Utf8ToDeviceText("\xF0\x9F\x98\x80!"), "?!");
}

TEST(FlashVariables, AddressForms) {
  EXPECT_EQ(AddressTextToForm("10.0.0.1"), 0x0100000Au);
  EXPECT_EQ(AddressTextToForm("10.0.1"), 0xFFFFFFFFu);
  EXPECT_EQ(AddressTextToForm("10.x.0.1"), 0xFFFFFFFFu);
  EXPECT_EQ(AddressFormToText(0x0100000Au), "10.0.0.1");
  EXPECT_EQ(AddressFormToText(0xFFFFFFFFu), "");
}

TEST(FlashVariables, EspStoreKeys) {
  TQX_FlashVariables v;
  v.ClearESP();
  v.SetEspInteger(flashcfg::kKeyIP, 0x0501A8C0);
  v.SetEspInteger(flashcfg::kKeyHardFeature32, 0x12340047);
  v.SetEspInteger(flashcfg::kKeyCanTx, 6);
  v.SetEspInteger(flashcfg::kKeyCanRx, 7);
  v.SetEspInteger(99, 1);
  EXPECT_EQ(v.IPAddress, "192.168.1.5");
  EXPECT_EQ(v.HardFeature32, 0x12340047u);
  // Storing HardFeature32 also sets HardFeature, here 0x0047, whose bits make the record read as
  // static IP.
  EXPECT_EQ(v.HardFeature, 0x0047);
  EXPECT_TRUE(v.IsHardESPstaticIP());
  // Each key below kEspIntegerKeys, in a fresh record, reads back the value stored under it.
  for (uint8_t k = 0; k < flashcfg::kEspIntegerKeys; ++k) {
    TQX_FlashVariables w;
    w.ClearESP();
    w.SetEspInteger(k, 0xA0B0C0D0u + k);
    EXPECT_EQ(w.EspInteger(k), 0xA0B0C0D0u + k) << int(k);
  }
}

}  // namespace
