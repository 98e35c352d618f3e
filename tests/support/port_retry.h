#pragma once
// Tests that free an ephemeral port and bind it again: between the two,
// another process on the machine may take the port (the system hands the
// same range to everyone's outgoing connections). Such a test runs its
// scenario through RetryWhilePortTaken: when the rebind finds the port in
// use, the scenario sets its flag and returns, and runs again from the start
// on a fresh port. A port that is in use at every try is a failure: a
// rebind that is wrongly refused (no address reuse) is refused every time,
// another process taking the port is rare.
//
//   testsupport::RetryWhilePortTaken([&](bool& taken) {
//     ... bind port 0, note the port, free it ...
//     platform::IoResult r = server.start(port);
//     if (testsupport::PortTakenMeanwhile(r)) { taken = true; return; }
//     ASSERT_TRUE(r.ok());
//   });
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/tcp_connection.h"

namespace testsupport {

// The rebind failed because the port is bound elsewhere.
inline bool PortTakenMeanwhile(const platform::IoResult& r) {
  return r.status == platform::IoStatus::Error && r.error.code == EADDRINUSE;
}

// The same for a failure text that ends in the errno in brackets, as a
// device object's "server not started" state carries it.
inline bool PortTakenMeanwhile(const std::string& errorText) {
  const std::string tail = " (" + std::to_string(EADDRINUSE) + ")";
  return errorText.size() >= tail.size() && errorText.compare(errorText.size() - tail.size(), tail.size(), tail) == 0;
}

inline void RetryWhilePortTaken(const std::function<void(bool& taken)>& scenario, int tries = 3) {
  for (int i = 1; i <= tries; ++i) {
    bool taken = false;
    {
      SCOPED_TRACE("try " + std::to_string(i));
      scenario(taken);
    }
    if (::testing::Test::HasFailure() || !taken) return;
  }
  ADD_FAILURE() << "the freed port was in use at every rebind (" << tries << " tries)";
}

}  // namespace testsupport
