/*
 * Converts archive records to and from their on-disk bytes: a header of two doubles and a signed
 * 32-bit length, kStoreRecordHeaderSize bytes in all, followed by the data. Writing copies the
 * native bytes of each value, and the static_assert pins the host order to little-endian. Reading
 * goes through StoreDataRecordHeaderFromBytes, which checks that the header and the declared data
 * both fit before StoreDataRecordFromBytes slices the data and advances the caller's position.
 */
#include "library/archive/store_data_record.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/byte_string.h"
#include "core/wire_constants.h"

// Values are memcpy'd in native order, so a big-endian host would write a different layout; such
// builds are refused.
static_assert(std::endian::native == std::endian::little, "records are written in host order");

namespace {

void appendDouble(std::string& out, double v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

}  // namespace

std::string StoreDataRecordHeader(TDateTime startTime, TDateTime endTime, int32_t dataLen) {
  std::string out;
  // The header is built as 8 + 8 + 4 bytes, appended in order.
  out.reserve(kStoreRecordHeaderSize);
  appendDouble(out, toTDateTime(startTime));
  appendDouble(out, toTDateTime(endTime));
  char b[4];
  std::memcpy(b, &dataLen, 4);
  out.append(b, 4);
  return out;
}

std::string StoreDataRecordToBytes(const TStoreDataRecord& rec) {
  // DataLen is taken from the size of Data, so header and payload agree.
  std::string out = StoreDataRecordHeader(rec.StartTime, rec.EndTime, static_cast<int32_t>(rec.Data.size()));
  out += rec.Data;
  return out;
}

TStoreDataRecordHeader StoreDataRecordHeaderFromBytes(std::string_view header, uint64_t pos, uint64_t end) {
  // Three checks in one: pos past end, fewer than a header's bytes left before end, or a header
  // view shorter than a header (as when pos is near the end).
  if (pos > end || end - pos < kStoreRecordHeaderSize || header.size() < kStoreRecordHeaderSize)
    throw EStoreDataError("record header cut short at offset " + std::to_string(pos));
  const double start = LeDouble(header.data());
  const double stop = LeDouble(header.data() + 8);
  int32_t len;
  std::memcpy(&len, header.data() + 16, 4);
  // The bytes after this header. Example: end 25, pos 0, header 20 gives 5 left, so len 7 throws
  // "bad record length 7 at offset 0 (5 bytes left)".
  const uint64_t left = end - pos - kStoreRecordHeaderSize;
  // The negative test comes first so the cast to unsigned cannot turn -1 into a huge length.
  if (len < 0 || static_cast<uint64_t>(len) > left)
    throw EStoreDataError("bad record length " + std::to_string(len) + " at offset " + std::to_string(pos) + " (" +
                          std::to_string(left) + " bytes left)");
  // A corrupt time field must not reach the date arithmetic as nan or inf.
  if (!(start > -700000.0 && start < 3000000.0) || !(stop > -700000.0 && stop < 3000000.0))
    throw EStoreDataError("bad record time at offset " + std::to_string(pos));
  // Only a header that passed every check is converted and returned.
  return TStoreDataRecordHeader{fromTDateTime(start), fromTDateTime(stop), len};
}

TStoreDataRecord StoreDataRecordFromBytes(const std::string& bytes, size_t& pos) {
  // Clamped so substr cannot throw out_of_range when pos lies beyond the data; the header check
  // then raises the cut-short error instead.
  const size_t at = std::min(pos, bytes.size());
  const TStoreDataRecordHeader h =
      StoreDataRecordHeaderFromBytes(std::string_view(bytes).substr(at, kStoreRecordHeaderSize), pos, bytes.size());
  // The header check guarantees DataLen bytes exist right after the header, so this slice is
  // complete.
  TStoreDataRecord rec{h.StartTime, h.EndTime, bytes.substr(pos + kStoreRecordHeaderSize, static_cast<size_t>(h.DataLen))};
  // Moves pos past header and data together, to the start of the next record.
  pos += kStoreRecordHeaderSize + static_cast<size_t>(h.DataLen);
  return rec;
}
