#pragma once
// One archive record: the reports of one minute with the minute's start and
// the time its file was written. On disk and on an archive data connection:
// StartTime and EndTime as little-endian doubles of the floating date-time,
// DataLen as little-endian signed 32-bit, then the DataLen data bytes.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/date_time.h"

struct TStoreDataRecord {
  TDateTime StartTime;
  TDateTime EndTime;
  std::string Data;  // stored strings: [length byte][report bytes], one after the other
};

// A record that cannot be read (short, or a length that does not fit).
class EStoreDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The 20-byte header and the data, as written.
std::string StoreDataRecordToBytes(const TStoreDataRecord& rec);
std::string StoreDataRecordHeader(TDateTime startTime, TDateTime endTime, int32_t dataLen);

// Reads one record at pos and moves pos past it. A header cut short, a
// negative DataLen or one longer than the bytes left raise EStoreDataError.
TStoreDataRecord StoreDataRecordFromBytes(const std::string& bytes, size_t& pos);

// A record's header alone.
struct TStoreDataRecordHeader {
  TDateTime StartTime;
  TDateTime EndTime;
  int32_t DataLen = 0;
};
// The header of the record at offset pos of bytes that end at offset end,
// from the bytes there (header: at least the 20 of the header, or all that
// is left); raises EStoreDataError as StoreDataRecordFromBytes does.
TStoreDataRecordHeader StoreDataRecordHeaderFromBytes(std::string_view header, uint64_t pos, uint64_t end);
