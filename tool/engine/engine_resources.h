#pragma once
// Device code the engine sends to ColdFire devices, supplied with the build
// (never written here): the programming routine "SYSTEMCODE" (S-record text),
// the flash-to-RAM copy routine "COPYROUTINE" (30 bytes), the jump to it
// "COPYJUMP" (6 bytes) and the timer routine "TIMERPATCH" (24 bytes). The
// build embeds the files named by the CMake cache variables
// TRELVOR_SYSTEMCODE_FILE, TRELVOR_COPYROUTINE_FILE, TRELVOR_COPYJUMP_FILE and
// TRELVOR_TIMERPATCH_FILE; without them the resource is missing and every
// operation that needs it stops before it writes anything to a device.
#include <optional>
#include <string>

// The resource's bytes by name (case-insensitive); nullopt when the build
// carries none.
std::optional<std::string> LoadResourceData(const std::string& name);
// For tests: installs bytes under name for this process (nullopt removes
// them again). Programs never call it.
void SetResourceDataForTests(const std::string& name, std::optional<std::string> bytes);
