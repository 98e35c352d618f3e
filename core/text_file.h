#pragma once
// Text files as lists of lines, the one way every component reads and
// writes them: lines end at CR, LF or CR LF; there is no trailing empty line.
//
// Loading honours a byte-order mark: UTF-8 is stripped, UTF-16 (LE or BE) is
// converted to UTF-8. A file without a mark that is not valid UTF-8 was
// written by the original tool in its 8-bit code page and is read as
// Latin-1, so every loaded line is UTF-8. Saving writes UTF-8 with LF line
// ends, preceded by a UTF-8 mark when asked.
#include <stdexcept>
#include <string>
#include <vector>

// A file could not be created, read or written. The text names the file and
// the system's reason.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits text into lines at CR, LF or CR LF; a final line break adds no
// empty line, an empty text gives no line.
std::vector<std::string> SplitTextLines(const std::string& text);

struct TTextFileContent {
  std::vector<std::string> Lines;
  bool HadByteOrderMark = false;
};

// Reads a whole text file; raises EFileError.
TTextFileContent LoadTextFileLines(const std::string& fileName);
// Writes lines, each ended by LF, replacing the file as a whole (written
// beside it, then renamed over it, so a failed save keeps the old file);
// raises EFileError.
void SaveTextFileLines(const std::string& fileName, const std::vector<std::string>& lines,
                       bool writeByteOrderMark = false);
// Creates an empty file unless a file of that name exists; raises EFileError.
void CreateEmptyFileIfMissing(const std::string& fileName);
