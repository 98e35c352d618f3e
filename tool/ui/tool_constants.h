#pragma once
// The tool's fixed texts and values, in one place.
#include <cstdint>

namespace tool {

inline constexpr const char* kAppName = "Trelvor";  // application name and title
inline constexpr const char* kToolVersion = "5.0.6";
inline constexpr const char* kToolDate = "2024-03-26";
// The legal-notice years of the About box and the maker's name in it.
inline constexpr const char* kCopyrightYears = "2024";
inline constexpr const char* kFirma = "Q+X";

// The maker's fixed nine-hex-digit MAC prefix shown for ColdFire devices; the
// low 12 bits of the serial number follow. A placeholder until the maker
// names its block.
inline constexpr const char* kMacPrefix = "70B3D5F00";

// The devices' default-password rule: low 16 bits of the serial number plus
// this constant (mod 2^32). The value must be the one the devices use; it is
// a placeholder until the maker gives it. Anyone who knows it and a serial
// number knows that device's default password.
inline constexpr uint32_t kDefaultPasswordConstant = 0x51C70000u;

}  // namespace tool
