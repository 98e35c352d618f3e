/*
 * Checks that platform::SocketErrorCode turns a few connection errno values into Winsock-style
 * numbers and passes every other value through unchanged, and that SocketErrorFromErrno pairs that
 * code with the system's message text.
 */
#include "platform/socket_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

struct MapCase {
  int errnoValue;
  int code;
};

class SocketErrorCodeTest : public testing::TestWithParam<MapCase> {};

TEST_P(SocketErrorCodeTest, MapsToWinsockNumbers) {
  EXPECT_EQ(platform::SocketErrorCode(GetParam().errnoValue), GetParam().code);
}

// EPIPE maps to 10054 just like ECONNRESET; EADDRINUSE and EMSGSIZE have no entry, so they come
// back as their own errno.
INSTANTIATE_TEST_SUITE_P(Table, SocketErrorCodeTest,
                         testing::Values(MapCase{ECONNRESET, 10054}, MapCase{EPIPE, 10054}, MapCase{ETIMEDOUT, 10060},
                                         MapCase{ECONNREFUSED, 10061}, MapCase{EHOSTUNREACH, 10065},
                                         MapCase{ENETUNREACH, 10051}, MapCase{ECONNABORTED, 10053},
                                         // Others keep their number.
                                         MapCase{EADDRINUSE, EADDRINUSE}, MapCase{EMSGSIZE, EMSGSIZE}));

TEST(SocketErrorMessage, IsTheSystemTextOnOneLine) {
  platform::SocketError e = platform::SocketErrorFromErrno(ECONNREFUSED);
  EXPECT_EQ(e.code, 10061);
  EXPECT_EQ(e.message, "Connection refused");
  // Every errno from 1 to 133 must give a message without CR or LF.
  for (int n = 1; n < 134; ++n) {
    std::string m = platform::SocketErrorMessage(n);
    EXPECT_EQ(m.find_first_of("\r\n"), std::string::npos) << n;
  }
}

}  // namespace
