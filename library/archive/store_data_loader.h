#pragma once
// TStoreDataLoader: reads minute and hour files. Errors never raise: they
// are reported ("Error on reading file: " + name + CR LF + reason) and the
// call returns false.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "library/archive/store_data_record.h"

using TNotifyError = std::function<void(const std::string& Text)>;

// The bytes of one file and a read position: what LoadFromStream reads from.
struct TStoreDataStream {
  const std::string& Bytes;
  size_t Position = 0;
};

class TStoreDataLoader {
 public:
  explicit TStoreDataLoader(int aLogId) : FLogId(aLogId) {}

  // The whole file.
  bool LoadFromFile(const std::string& filename, std::string& content);
  // Records from the start of the file into recordArray[0], [1], ... until
  // the file ends or the array is full; the array is then cut to the records
  // read. A record that does not fit the file fails the whole read.
  bool LoadFromFile(const std::string& filename, std::vector<TStoreDataRecord>& recordArray);
  // One record at the stream's position; raises EStoreDataError.
  void LoadFromStream(TStoreDataStream& aStream, TStoreDataRecord& dataRec);
  // The number of records, counted by reading them to the end of the file.
  bool LoadRecordCountFromFile(const std::string& filename, uint32_t& count);

  // Why the file cannot be read whole as records, without reporting it:
  // '' when it can; else its name and what is wrong where, e.g. name +
  // ": bad record length 2147483632 at offset 22 (3 bytes left)".
  std::string RecordFileFault(const std::string& filename);

  void SetOnError(TNotifyError handler) { FOnError = std::move(handler); }

 private:
  bool readFile(const std::string& filename, std::string& content);
  void reportReadError(const std::string& filename, const std::string& reason);

  int FLogId;
  TNotifyError FOnError;
};
