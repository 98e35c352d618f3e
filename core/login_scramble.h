#pragma once
// The login of a network device ($85 $12 + 8 bytes): the password's four
// bytes XOR kLoginMask and the four bytes of a random number, at fixed
// positions. The devices undo it with the same constants, so the tool's
// login dialog and the library's RemoteLogin both take them from here.
//
// PLACEHOLDERS: the mask and the positions must come from the maker before
// real devices are used (they are the same for every device). Until then
// they are this program's own choice, and the emulators in the tests check
// a login by undoing it with them.
//
// It protects nothing against someone who sees one login (the mask is fixed,
// there is no challenge); it is kept for the devices' sake, held only in
// memory and masked in every hex dump (core/log/redact.h).
#include <cstdint>
#include <string>

inline constexpr uint32_t kLoginMask = 0x5AC3E1F7u;
// Position in the 8 bytes of password byte 0..3 (least significant first),
// then of random byte 0..3 (least significant first).
inline constexpr int kLoginPasswordPos[4] = {5, 2, 7, 0};
inline constexpr int kLoginRandomPos[4] = {3, 6, 1, 4};

// The 8 login bytes (any value, 0x00 included) of a password and a random
// number.
std::string ScrambleLogin(uint32_t password, uint32_t random);
// The password and random number back from 8 login bytes, as a device reads
// them; false unless there are exactly 8 bytes.
bool UnscrambleLogin(const std::string& login, uint32_t& password, uint32_t& random);
