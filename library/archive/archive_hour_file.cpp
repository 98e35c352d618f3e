/*
 * Checks an hour file's record headers once at open and then streams the kept records in pieces.
 * Open builds the object and runs check, which walks every header and, leaving out records that
 * end before from, collects the byte ranges to send in FSpans. ReadNext then reads those ranges in
 * order, tracking progress with FSpan and FSpanDone, so it must follow a successful Open.
 */
#include "library/archive/archive_hour_file.h"

#include <algorithm>

#include "core/wire_constants.h"
#include "library/archive/store_data_record.h"
#include "platform/read_only_file.h"

namespace {

// The headers are read through a window of this size, so a file of many
// small records takes few reads.
constexpr size_t kHeaderWindow = 65536;

}  // namespace

TArchiveHourFile::TArchiveHourFile(std::unique_ptr<platform::ReadOnlyFile> file) : FFile(std::move(file)) {}

TArchiveHourFile::~TArchiveHourFile() = default;

std::unique_ptr<TArchiveHourFile> TArchiveHourFile::Open(const std::string& fileName, TDateTime from,
                                                         std::string& fault, const TSkipped& onSkip) {
  platform::IoError err;
  auto file = platform::ReadOnlyFile::open(fileName, false, err);
  if (!file) {
    fault = "cannot open the file";
    return nullptr;
  }
  // The constructor is private, so the object is made with new rather than std::make_unique.
  std::unique_ptr<TArchiveHourFile> hour(new TArchiveHourFile(std::move(file)));
  fault = hour->check(from, onSkip);
  if (!fault.empty()) return nullptr;
  return hour;
}

std::string TArchiveHourFile::check(TDateTime from, const TSkipped& onSkip) {
  const uint64_t end = FFile->size();
  std::string window;
  uint64_t windowAt = 0;
  platform::IoError err;
  for (uint64_t pos = 0; pos < end;) {
    // The window is read again whenever the next 20-byte header does not lie wholly inside it:
    // with a 65536-byte window at 0, a header at 65530 would end at 65550, so the window is
    // re-read from 65530.
    if (pos < windowAt || pos + kStoreRecordHeaderSize > windowAt + window.size()) {
      window.resize(static_cast<size_t>(std::min<uint64_t>(kHeaderWindow, end - pos)));
      FFile->seek(pos);
      const int64_t n = FFile->read(window.data(), window.size(), err);
      if (n < 0) return "read error";
      window.resize(static_cast<size_t>(n));
      windowAt = pos;
    }
    TStoreDataRecordHeader h;
    try {
      h = StoreDataRecordHeaderFromBytes(std::string_view(window).substr(static_cast<size_t>(pos - windowAt)), pos,
                                         end);
    } catch (const EStoreDataError& e) {
      return e.what();
    }
    const uint64_t length = kStoreRecordHeaderSize + static_cast<uint64_t>(h.DataLen);
    if (h.EndTime < from) {
      if (onSkip) onSkip(h.StartTime, h.EndTime);
    } else {
      if (FSpans.empty()) FFirstStart = h.StartTime;
      // A kept record that starts where the last span ends lengthens that span. Records at 0 (100
      // bytes, skipped), 100 (50) and 150 (30) give one span {100, 80}.
      if (!FSpans.empty() && FSpans.back().offset + FSpans.back().length == pos)
        FSpans.back().length += length;
      else
        FSpans.push_back(TSpan{pos, length});
      FSize += length;
    }
    pos += length;
  }
  return std::string();
}

bool TArchiveHourFile::ReadNext(std::string& out, size_t max, std::string& fault) {
  out.clear();
  if (AtEnd() || max == 0) return true;
  const TSpan& span = FSpans[FSpan];
  // A piece never crosses the end of its span, so bytes of a skipped record never go out.
  out.resize(static_cast<size_t>(std::min<uint64_t>(max, span.length - FSpanDone)));
  FFile->seek(span.offset + FSpanDone);
  platform::IoError err;
  const int64_t n = FFile->read(out.data(), out.size(), err);
  if (n < 0 || static_cast<size_t>(n) != out.size()) {
    // The file was checked whole: a short read means it changed under us.
    fault = n < 0 ? "read error: " + err.text : "file cut short at offset " + std::to_string(span.offset + FSpanDone);
    out.clear();
    return false;
  }
  FSpanDone += out.size();
  // Once a span is read whole, the next call starts at offset 0 of the following span.
  if (FSpanDone == span.length) {
    ++FSpan;
    FSpanDone = 0;
  }
  return true;
}
