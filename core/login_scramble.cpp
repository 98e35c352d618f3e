/*
 * Packs a 32-bit password and a random number into the eight login bytes and back. The password is
 * XORed with kLoginMask, and byte i of each value is placed at the index given by
 * kLoginPasswordPos[i] or kLoginRandomPos[i].
 */
#include "core/login_scramble.h"

std::string ScrambleLogin(uint32_t password, uint32_t random) {
  std::string s(8, '\0');
  const uint32_t masked = password ^ kLoginMask;
  for (int i = 0; i < 4; ++i) {
    s[static_cast<size_t>(kLoginPasswordPos[i])] = static_cast<char>(masked >> (8 * i));
    s[static_cast<size_t>(kLoginRandomPos[i])] = static_cast<char>(random >> (8 * i));
  }
  return s;
}

bool UnscrambleLogin(const std::string& login, uint32_t& password, uint32_t& random) {
  // Any length other than 8 fails before password or random is touched.
  if (login.size() != 8) return false;
  uint32_t masked = 0;
  random = 0;
  for (int i = 0; i < 4; ++i) {
    masked |= uint32_t{static_cast<uint8_t>(login[static_cast<size_t>(kLoginPasswordPos[i])])} << (8 * i);
    random |= uint32_t{static_cast<uint8_t>(login[static_cast<size_t>(kLoginRandomPos[i])])} << (8 * i);
  }
  password = masked ^ kLoginMask;
  return true;
}
