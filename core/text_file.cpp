#include "core/text_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/log/log.h"
#include "platform/system_error.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwFileError(const std::string& what, const std::string& fileName, int err) {
  std::string reason = err ? platform::SystemErrorText(err) : std::string("I/O error");
  throw EFileError(what + " \"" + fileName + "\": " + reason);
}

void appendCodePoint(std::string& out, uint32_t cp) {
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
        appendCodePoint(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    // A lone surrogate cannot be UTF-8: the replacement character stands in.
    appendCodePoint(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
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

// Cuts text that arrives in pieces into lines at CR, LF or CR LF, also where
// a CR ends one piece and its LF starts the next.
class LineSplitter {
 public:
  explicit LineSplitter(std::vector<std::string>& lines) : lines_(lines) {}

  void feed(const char* data, size_t n) {
    size_t start = 0, i = 0;
    if (skipLf_ && n > 0) {
      if (data[0] == '\n') start = i = 1;
      skipLf_ = false;
    }
    for (; i < n; ++i) {
      const char c = data[i];
      if (c != '\r' && c != '\n') continue;
      if (partial_.empty()) {
        lines_.emplace_back(data + start, i - start);
      } else {
        partial_.append(data + start, i - start);
        lines_.push_back(std::move(partial_));
        partial_.clear();
      }
      if (c == '\r') {
        if (i + 1 == n) skipLf_ = true;
        else if (data[i + 1] == '\n') ++i;
      }
      start = i + 1;
    }
    partial_.append(data + start, n - start);
  }

  // A last line without a line break; a final line break adds no empty line.
  void finish() {
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    partial_.clear();
  }

 private:
  std::vector<std::string>& lines_;
  std::string partial_;
  bool skipLf_ = false;
};

// Hands the rest of the stream to take in blocks: a firmware file runs to
// tens of megabytes and is never held whole beside its lines. False on a
// read error.
template <typename Take>
bool readBlocks(std::ifstream& in, Take&& take) {
  std::string block(256 * 1024, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0) take(block.data(), static_cast<size_t>(in.gcount()));
  }
  return !in.bad();
}

}  // namespace

std::vector<std::string> SplitTextLines(const std::string& text) {
  std::vector<std::string> lines;
  // Room for every line at once: regrowing a list of a million lines moves
  // them all into fresh memory again and again.
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  LineSplitter splitter(lines);
  splitter.feed(text.data(), text.size());
  splitter.finish();
  return lines;
}

TTextFileContent LoadTextFileLines(const std::string& fileName) {
  std::error_code ec;
  // A folder opens for reading but reads as empty: refuse it.
  if (fs::is_directory(fileName, ec)) throwFileError("Cannot open file", fileName, EISDIR);
  errno = 0;
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throwFileError("Cannot open file", fileName, errno);

  TTextFileContent content;
  char head[3] = {};
  in.read(head, sizeof head);
  const size_t headSize = static_cast<size_t>(in.gcount());
  auto startsWith = [&](const char* mark, size_t len) { return headSize >= len && std::memcmp(head, mark, len) == 0; };
  if (startsWith("\xFF\xFE", 2) || startsWith("\xFE\xFF", 2)) {
    content.HadByteOrderMark = true;
    std::string raw(head, headSize);
    if (!readBlocks(in, [&](const char* data, size_t n) { raw.append(data, n); }))
      throwFileError("Cannot read file", fileName, errno);
    content.Lines = SplitTextLines(utf16ToUtf8(raw, 2, head[0] == '\xFE'));
    return content;
  }

  // Room for the lines of a firmware file at once (S-records run to 40
  // characters and more); shorter lines grow the list as usual.
  const uintmax_t size = fs::file_size(fileName, ec);
  if (!ec) content.Lines.reserve(static_cast<size_t>(size / 32));
  LineSplitter splitter(content.Lines);
  if (startsWith("\xEF\xBB\xBF", 3))
    content.HadByteOrderMark = true;
  else
    splitter.feed(head, headSize);
  if (!readBlocks(in, [&](const char* data, size_t n) { splitter.feed(data, n); }))
    throwFileError("Cannot read file", fileName, errno);
  splitter.finish();
  // Text that is not UTF-8 (with or without a mark that promises it) is
  // Latin-1, so every line is valid UTF-8. Line ends never fall inside a
  // UTF-8 sequence, so the lines are valid exactly when the text is.
  if (!std::all_of(content.Lines.begin(), content.Lines.end(), isValidUtf8))
    for (std::string& line : content.Lines) line = Latin1ToUtf8(line);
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
