#pragma once
// A stand-in for the ColdFire programming routine "SYSTEMCODE", for tests
// only: exactly the layout the real one has (S0 header, 28 S3 records over
// $20000000-$200002FF, 65 S3 records over $2000F700-$2000FDEB, S7 with start
// $2000FBF0, CR LF line ends, 6596 bytes) with made-up bytes. Never built
// into the program.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The S-record text.
std::string SystemCodeStandIn();
// The (address, data) pairs of its records at $2000F700 and above, in order:
// what a transfer must send.
std::vector<std::pair<uint32_t, std::string>> SystemCodeStandInRoutine();
// An S3 (or S1/S2 by addressBytes) line with a correct checksum.
std::string SRecordLine(int type, uint32_t address, const std::string& data);

}  // namespace testsupport
