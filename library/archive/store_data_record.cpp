#include "library/archive/store_data_record.h"

#include <bit>
#include <cstring>

#include "core/wire_constants.h"

static_assert(std::endian::native == std::endian::little, "records are written in host order");

namespace {

void appendDouble(std::string& out, double v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

double readDouble(const std::string& bytes, size_t pos) {
  double v;
  std::memcpy(&v, bytes.data() + pos, 8);
  return v;
}

}  // namespace

std::string StoreDataRecordHeader(TDateTime startTime, TDateTime endTime, int32_t dataLen) {
  std::string out;
  out.reserve(kStoreRecordHeaderSize);
  appendDouble(out, toTDateTime(startTime));
  appendDouble(out, toTDateTime(endTime));
  char b[4];
  std::memcpy(b, &dataLen, 4);
  out.append(b, 4);
  return out;
}

std::string StoreDataRecordToBytes(const TStoreDataRecord& rec) {
  std::string out = StoreDataRecordHeader(rec.StartTime, rec.EndTime, static_cast<int32_t>(rec.Data.size()));
  out += rec.Data;
  return out;
}

TStoreDataRecord StoreDataRecordFromBytes(const std::string& bytes, size_t& pos) {
  if (pos > bytes.size() || bytes.size() - pos < kStoreRecordHeaderSize)
    throw EStoreDataError("record header cut short at offset " + std::to_string(pos));
  TStoreDataRecord rec;
  const double start = readDouble(bytes, pos);
  const double end = readDouble(bytes, pos + 8);
  int32_t len;
  std::memcpy(&len, bytes.data() + pos + 16, 4);
  const size_t left = bytes.size() - pos - kStoreRecordHeaderSize;
  if (len < 0 || static_cast<size_t>(len) > left)
    throw EStoreDataError("bad record length " + std::to_string(len) + " at offset " + std::to_string(pos) + " (" +
                          std::to_string(left) + " bytes left)");
  // A corrupt time field must not reach the date arithmetic as nan or inf.
  if (!(start > -700000.0 && start < 3000000.0) || !(end > -700000.0 && end < 3000000.0))
    throw EStoreDataError("bad record time at offset " + std::to_string(pos));
  rec.StartTime = fromTDateTime(start);
  rec.EndTime = fromTDateTime(end);
  rec.Data.assign(bytes, pos + kStoreRecordHeaderSize, static_cast<size_t>(len));
  pos += kStoreRecordHeaderSize + static_cast<size_t>(len);
  return rec;
}
