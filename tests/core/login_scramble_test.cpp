// The login scramble that the tool, the library and the devices share.
#include "core/login_scramble.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginScramble, UndoneGivesPasswordAndRandomBack) {
  for (uint32_t pw : {0u, 0x1Au, kLoginMask, 0x12345678u, 0xFFFFFFFFu}) {
    for (uint32_t rnd : {0u, 0x01020304u, 0x7FFFFFFEu}) {
      const std::string s = ScrambleLogin(pw, rnd);
      ASSERT_EQ(s.size(), 8u);
      uint32_t password = 1, random = 1;
      ASSERT_TRUE(UnscrambleLogin(s, password, random));
      EXPECT_EQ(password, pw);
      EXPECT_EQ(random, rnd);
    }
  }
  // The password goes masked: its mask and a zero random make zeros.
  EXPECT_EQ(ScrambleLogin(kLoginMask, 0), std::string(8, '\0'));
  uint32_t password, random;
  EXPECT_FALSE(UnscrambleLogin("1234567", password, random));
  EXPECT_FALSE(UnscrambleLogin("123456789", password, random));
}

}  // namespace
