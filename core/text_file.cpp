#include "core/text_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/system_error.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwFileError(const std::string& what, const std::string& fileName, int err) {
  std::string reason = err ? platform::SystemErrorText(err) : std::string("I/O error");
  throw EFileError(what + " \"" + fileName + "\": " + reason);
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16ToUtf8(const std::string& raw, size_t start, bool bigEndian) {
  std::string out;
  auto unitAt = [&](size_t i) -> uint32_t {
    uint8_t a = static_cast<uint8_t>(raw[i]), b = static_cast<uint8_t>(raw[i + 1]);
    return bigEndian ? (uint32_t(a) << 8 | b) : (uint32_t(b) << 8 | a);
  };
  size_t i = start;
  while (i + 1 < raw.size()) {
    uint32_t u = unitAt(i);
    i += 2;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < raw.size()) {
      uint32_t low = unitAt(i);
      if (low >= 0xDC00 && low < 0xE000) {
        i += 2;
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    // A lone surrogate cannot be UTF-8: the replacement character stands in.
    appendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

bool isValidUtf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += len;
  }
  return true;
}

std::string latin1ToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) appendUtf8(out, static_cast<uint8_t>(c));
  return out;
}

// The whole file in one piece: a firmware file runs to tens of megabytes.
// A regular file's size is read in one call; whatever follows (a file that
// grew meanwhile, or a stream whose size is unknown) in blocks.
std::string readWhole(std::ifstream& in, const std::string& fileName) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(fileName, ec);
  std::string raw;
  size_t have = 0;
  size_t want = ec ? 0 : static_cast<size_t>(size);
  for (;;) {
    if (want > 0) {
      raw.resize(have + want);
      in.read(raw.data() + have, static_cast<std::streamsize>(want));
      have += static_cast<size_t>(in.gcount());
      if (static_cast<size_t>(in.gcount()) < want) break;
    }
    if (in.peek() == std::ifstream::traits_type::eof()) break;
    want = 64 * 1024;
  }
  raw.resize(have);
  return raw;
}

}  // namespace

std::vector<std::string> SplitTextLines(const std::string& text) {
  std::vector<std::string> lines;
  // Room for every line at once: regrowing a list of a million lines moves
  // them all again and again, and fresh memory is slow to touch.
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t start = 0, i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(text.substr(start, i - start));
      i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < n) lines.push_back(text.substr(start));
  return lines;
}

TTextFileContent LoadTextFileLines(const std::string& fileName) {
  std::error_code ec;
  // A folder opens for reading but reads as empty: refuse it.
  if (fs::is_directory(fileName, ec)) throwFileError("Cannot open file", fileName, EISDIR);
  errno = 0;
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throwFileError("Cannot open file", fileName, errno);
  std::string raw = readWhole(in, fileName);
  if (in.bad()) throwFileError("Cannot read file", fileName, errno);

  TTextFileContent content;
  std::string text;
  auto startsWith = [&](const char* mark, size_t len) { return raw.size() >= len && raw.compare(0, len, mark, len) == 0; };
  if (startsWith("\xEF\xBB\xBF", 3)) {
    content.HadByteOrderMark = true;
    // The mark promises UTF-8; bytes that break the promise are Latin-1, as
    // in a file without a mark, so every line is valid UTF-8.
    text = raw.substr(3);
    if (!isValidUtf8(text)) text = latin1ToUtf8(text);
  } else if (startsWith("\xFF\xFE", 2)) {
    content.HadByteOrderMark = true;
    text = utf16ToUtf8(raw, 2, false);
  } else if (startsWith("\xFE\xFF", 2)) {
    content.HadByteOrderMark = true;
    text = utf16ToUtf8(raw, 2, true);
  } else {
    text = isValidUtf8(raw) ? std::move(raw) : latin1ToUtf8(raw);
  }
  content.Lines = SplitTextLines(text);
  return content;
}

void SaveTextFileLines(const std::string& fileName, const std::vector<std::string>& lines, bool writeByteOrderMark) {
  const std::string temp = fileName + ".new";
  {
    errno = 0;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throwFileError("Cannot create file", fileName, errno);
    if (writeByteOrderMark) out << "\xEF\xBB\xBF";
    for (const auto& line : lines) {
      out << line;
      out.put('\n');
    }
    out.flush();
    if (!out) {
      int err = errno;
      out.close();
      std::error_code ec;
      fs::remove(temp, ec);
      throwFileError("Cannot write file", fileName, err);
    }
  }
  std::error_code ec;
  fs::rename(temp, fileName, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throwFileError("Cannot replace file", fileName, ec.value());
  }
}

void CreateEmptyFileIfMissing(const std::string& fileName) {
  std::error_code ec;
  if (fs::exists(fileName, ec)) return;
  errno = 0;
  std::ofstream out(fileName, std::ios::binary | std::ios::app);
  if (!out) throwFileError("Cannot create file", fileName, errno);
}
