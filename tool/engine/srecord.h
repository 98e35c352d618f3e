#pragma once
// The S-record reader: one line of Motorola S-record text into a TSRecord.
// Stateless, never throws; every problem lands in the record's Error with the
// 1-based character position where reading stopped. Checksums are stored,
// not verified (SRecordChecksumOk does that for callers that want it).
//
//   type  address digits  data from  data bytes
//   0,1,5,9      4            9      Count - 3 (S1 only)
//   2,8          6           11      Count - 4 (S2 only)
//   3,7          8           13      Count - 5 (S3 only)
#include <cstdint>
#include <string>

struct TSRecord {
  uint8_t Typ = 0;
  uint8_t Count = 0;
  uint32_t Address = 0;
  std::string Data;  // one char per byte; S1..S3 only
  uint8_t CheckSum = 0;
  std::string Error;  // empty when the line was read completely
};

// "S" followed by one of 0, 1, 2, 3, 5, 7, 8, 9.
bool IsSRecord(const std::string& line);
// Reads line into record (cleared first); the caller tests record.Error.
void ParseSRecord(const std::string& line, TSRecord& record);
// Strict hexadecimal text (1 to 8 digits, either case, no sign, no blanks)
// to its value; false for anything else.
bool HexToInt(const std::string& text, uint32_t& value);
bool HexStrToInt(const std::string& text, uint32_t& value);
// Number of address bytes of a record type (2, 3 or 4; 0 for other types).
int SRecordAddressBytes(uint8_t typ);
// For an S1..S3 record read without error: Count + address bytes + data +
// CheckSum sum to $FF modulo 256.
bool SRecordChecksumOk(const TSRecord& record);
