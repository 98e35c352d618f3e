#pragma once
// Two good legacy frames that the report reader tests feed (one source of
// them, so that the tests compiled together as one unit do not define them
// twice).
#include <string>

#include "core/frames/legacy_frame.h"

namespace readertest {

inline const std::string kGood = BuildLegacyFrame(std::string("\x10\x00\x2A", 3));
inline const std::string kGood2 = BuildLegacyFrame(std::string("\x11\x01\x02\x03", 4));

}  // namespace readertest
