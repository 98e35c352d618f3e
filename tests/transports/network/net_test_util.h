#pragma once
// Helpers of the network transport tests: a device's three log files, read
// back as text. Polling with a bound: testsupport::Eventually.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "platform/paths.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace nettest {

using testsupport::DeviceLogs;

}  // namespace nettest
