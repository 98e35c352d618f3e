/*
 * Reads an archive file whole and parses it as a run of back-to-back records with
 * StoreDataRecordFromBytes. readFile is the only path through which the public loaders touch the
 * disk. Each failure, whether the file cannot be opened or read or a record does not fit, goes to
 * reportReadError, and the loader returns false instead of throwing. The record loaders move a
 * TStoreDataStream, whose Position each LoadFromStream call advances past the record it read.
 * RecordFileFault runs the same parse but returns the reason as text and reports nothing.
 */
#include "library/archive/store_data_loader.h"

#include <fstream>
#include <iterator>

#include "core/log/log.h"

namespace {

// The whole file; '' when it was read, else why not.
std::string readWhole(const std::string& filename, std::string& content) {
  // Binary mode keeps the record bytes exactly as stored, with no newline translation.
  std::ifstream in(filename, std::ios::binary);
  if (!in) return "cannot open the file";
  // Reading to end of file normally sets eofbit and can set failbit, so only bad() below counts as
  // a read error.
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return "read error";
  return std::string();
}

}  // namespace

bool TStoreDataLoader::readFile(const std::string& filename, std::string& content) {
  const std::string fault = readWhole(filename, content);
  if (fault.empty()) return true;
  // The reason string from readWhole becomes the second line of the reported text.
  reportReadError(filename, fault);
  return false;
}

void TStoreDataLoader::reportReadError(const std::string& filename, const std::string& reason) {
  const std::string text = "Error on reading file: " + filename + "\r\n" + reason;
  // A set handler replaces the log entry: exactly one of the two receives the text.
  if (FOnError)
    FOnError(text);
  else
    LogError(FLogId, "### StoreDataLoader " + text);
}

bool TStoreDataLoader::LoadFromFile(const std::string& filename, std::string& content) {
  // Cleared first so that content is empty when the file cannot be opened, because readWhole does
  // not touch it in that case.
  content.clear();
  return readFile(filename, content);
}

void TStoreDataLoader::LoadFromStream(TStoreDataStream& aStream, TStoreDataRecord& dataRec) {
  // Position is passed by reference and moves past the record. If the record throws, dataRec keeps
  // its old value.
  dataRec = StoreDataRecordFromBytes(aStream.Bytes, aStream.Position);
}

bool TStoreDataLoader::LoadFromFile(const std::string& filename, std::vector<TStoreDataRecord>& recordArray) {
  std::string bytes;
  if (!readFile(filename, bytes)) return false;
  TStoreDataStream stream{bytes};
  size_t n = 0;
  // n counts the filled slots. With 10 slots and a 3-record file, n ends at 3; with a 12-record
  // file, reading stops after 10 and the rest of the file is not parsed.
  try {
    while (n < recordArray.size() && stream.Position < bytes.size()) LoadFromStream(stream, recordArray[n++]);
  } catch (const EStoreDataError& e) {
    reportReadError(filename, e.what());
    return false;
  }
  // n never exceeds the old size, so this only shrinks the array to the records actually read.
  recordArray.resize(n);
  return true;
}

bool TStoreDataLoader::LoadRecordCountFromFile(const std::string& filename, uint32_t& count) {
  count = 0;
  std::string bytes;
  if (!readFile(filename, bytes)) return false;
  TStoreDataStream stream{bytes};
  // A scratch record that each read overwrites; only the count is kept.
  TStoreDataRecord rec;
  try {
    while (stream.Position < bytes.size()) {
      LoadFromStream(stream, rec);
      ++count;
    }
  } catch (const EStoreDataError& e) {
    reportReadError(filename, e.what());
    // Reset so a partial count is not returned with a failed read.
    count = 0;
    return false;
  }
  return true;
}

std::string TStoreDataLoader::RecordFileFault(const std::string& filename) {
  std::string bytes;
  std::string fault = readWhole(filename, bytes);
  if (fault.empty()) {
    try {
      // pos is advanced by each call, and the loop ends only when it lands exactly on the end;
      // trailing bytes too short for a header throw.
      for (size_t pos = 0; pos < bytes.size();) StoreDataRecordFromBytes(bytes, pos);
    } catch (const EStoreDataError& e) {
      fault = e.what();
    }
  }
  // An empty result stays empty; otherwise the file name is prefixed, e.g. "x.dat: record header
  // cut short at offset 40".
  return fault.empty() ? fault : filename + ": " + fault;
}
