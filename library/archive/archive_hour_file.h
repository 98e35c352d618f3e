#pragma once
// An hour file read out for sending: checked whole when it is opened (every
// record must fit the file), then handed out piece by piece, header and data
// as they stand in the file, so that sending an hour takes one small buffer
// whatever its size. The file stays open from the check to the last piece:
// a file the store renames over it meanwhile changes nothing of what is
// sent.
//
// Threads: opened on one thread, then read on one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/date_time.h"

namespace platform {
class ReadOnlyFile;
}

class TArchiveHourFile {
 public:
  using TSkipped = std::function<void(TDateTime startTime, TDateTime endTime)>;

  // Opens and checks fileName. The records whose EndTime is before from are
  // left out; onSkip, when given, hears of each. Null when the file cannot
  // be read whole as records; fault then says what is wrong where, as
  // TStoreDataLoader::RecordFileFault does after the file's name ("bad
  // record length 3 at offset 22 (2 bytes left)", "cannot open the file").
  static std::unique_ptr<TArchiveHourFile> Open(const std::string& fileName, TDateTime from, std::string& fault,
                                                const TSkipped& onSkip = nullptr);
  ~TArchiveHourFile();
  TArchiveHourFile(const TArchiveHourFile&) = delete;
  TArchiveHourFile& operator=(const TArchiveHourFile&) = delete;

  // The bytes of the records to send.
  uint64_t Size() const { return FSize; }
  // The StartTime of the first record to send (zero when there is none).
  TDateTime FirstStart() const { return FFirstStart; }
  // The next bytes to send, at most max, into out; out is empty once all
  // went. False on a read error, with fault saying why.
  bool ReadNext(std::string& out, size_t max, std::string& fault);
  bool AtEnd() const { return FSpan >= FSpans.size(); }

 private:
  struct TSpan {
    uint64_t offset;
    uint64_t length;
  };
  explicit TArchiveHourFile(std::unique_ptr<platform::ReadOnlyFile> file);
  // Reads the headers of every record; '' when each fits.
  std::string check(TDateTime from, const TSkipped& onSkip);

  std::unique_ptr<platform::ReadOnlyFile> FFile;
  std::vector<TSpan> FSpans;  // what to send; next records joined into one
  uint64_t FSize = 0;
  TDateTime FFirstStart;
  size_t FSpan = 0;       // the span being read
  uint64_t FSpanDone = 0;  // its bytes read so far
};
