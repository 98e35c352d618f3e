/*
 * Checks the INI form of a configuration record. WriteConfigIni stores a sample record under a
 * fresh test directory, and ReadConfigIni loads the file back into another record, after which the
 * fields are compared one by one. The first test also makes sure the password cannot be found
 * anywhere in the text. The second shows that a file naming only some keys still loads, and that
 * one unreadable value makes the whole read fail with an error naming the key and the path.
 */
#include "tool/ui/config_ini.h"

#include <gtest/gtest.h>

#include <QComboBox>

#include "tests/support/tool/sample_config_record.h"
#include "tests/tool/ui/main_form_rig.h"

namespace {

TEST(ConfigIni, RoundTripKeepsTheValuesAndLeavesThePasswordOut) {
  const std::string dir = testsupport::FreshTestDir();
  TQX_FlashVariables rec = testsupport::SampleConfigRecord(true);
  // Byte 0xE4 is a single Latin-1 character, so the round trip must keep a non-ASCII nickname byte
  // for byte.
  rec.NickName = "L\xE4" "b";
  rec.Password = 0x1234ABCDu;
  rec.Customer = 7;
  rec.ReservedString1 = std::string("r");  // not the literal: GCC 12 -Wrestrict false positive
  tool::WriteConfigIni(dir + "c.ini", rec);
  const std::string text = testsupport::ReadTextFile(dir + "c.ini");
  // The three searches cover the key name in either case (the fragment "assword" matches both) and
  // the value in hex (1234ABCD) and in decimal (305441741), so the password is absent under any
  // spelling.
  EXPECT_EQ(text.find("assword"), std::string::npos);
  EXPECT_EQ(text.find("1234ABCD"), std::string::npos);
  EXPECT_EQ(text.find(std::to_string(0x1234ABCDu)), std::string::npos);

  TQX_FlashVariables back;
  back.ClearESP();
  std::string err;
  ASSERT_TRUE(tool::ReadConfigIni(dir + "c.ini", back, err)) << err;
  EXPECT_EQ(back.IPAddress, rec.IPAddress);
  EXPECT_EQ(back.Subnetmask, rec.Subnetmask);
  EXPECT_EQ(back.Gateway, rec.Gateway);
  EXPECT_EQ(back.CANRxID, rec.CANRxID);
  EXPECT_EQ(back.CANTxID, rec.CANTxID);
  EXPECT_EQ(back.NickName, rec.NickName);
  EXPECT_EQ(back.HardFeature, rec.HardFeature);
  EXPECT_EQ(back.HardFeature32, rec.HardFeature32);
  EXPECT_EQ(back.Customer, rec.Customer);
  EXPECT_EQ(back.ReservedInt9, rec.ReservedInt9);
  EXPECT_EQ(back.ReservedString1, rec.ReservedString1);
  EXPECT_EQ(back.PPI, rec.PPI);
  EXPECT_EQ(back.Password, 0u);  // never read from the file
}

TEST(ConfigIni, MissingKeysTakeDefaultsABadValueChangesNothing) {
  const std::string dir = testsupport::FreshTestDir();
  testsupport::WriteTextFile(dir + "empty.ini", "IpAddress=10.0.0.1\n");
  TQX_FlashVariables rec = testsupport::SampleConfigRecord(true);
  std::string err;
  ASSERT_TRUE(tool::ReadConfigIni(dir + "empty.ini", rec, err));
  EXPECT_EQ(rec.IPAddress, "10.0.0.1");
  EXPECT_EQ(rec.PPI, 0x90000u);
  EXPECT_EQ(rec.CANRxID, 0xFFFFFFFFu);

  testsupport::WriteTextFile(dir + "bad.ini", "IpAddress=10.0.0.9\nHardFeature=xyz\n");
  // In this file IpAddress comes before the bad HardFeature, yet the record keeps its earlier
  // address, so a failed read assigns nothing at all.
  const TQX_FlashVariables before = rec;
  EXPECT_FALSE(tool::ReadConfigIni(dir + "bad.ini", rec, err));
  EXPECT_EQ(err, "Invalid value for HardFeature in " + dir + "bad.ini");
  EXPECT_EQ(rec.IPAddress, before.IPAddress);
}

}  // namespace
