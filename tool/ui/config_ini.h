#pragma once
// The configuration files of the configuration dialogs: the twelve keys of a
// device's configuration as "name=value" lines. The device password is never
// written to them.
#include <string>

#include "tool/engine/flash_variables.h"

namespace tool {

// Writes the twelve keys of rec to file (EFileError on failure).
void WriteConfigIni(const std::string& file, const TQX_FlashVariables& rec);
// Reads all twelve keys of file into rec (missing keys take their defaults:
// addresses and texts empty, CAN IDs $FFFFFFFF, PPI $90000, others 0). A
// file that cannot be read or a value that is no number leaves rec as it was
// and returns false with ErrorText naming the key and the file.
bool ReadConfigIni(const std::string& file, TQX_FlashVariables& rec, std::string& ErrorText);

}  // namespace tool
