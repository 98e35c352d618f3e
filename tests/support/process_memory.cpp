#include "tests/support/process_memory.h"

#include <fstream>
#include <string>

namespace testsupport {

namespace {

long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      long v = 0;
      in >> v;
      return v;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

}  // namespace

long ResidentKiB() { return statusKiB("VmRSS:"); }

long PeakResidentKiB() { return statusKiB("VmHWM:"); }

bool ResetPeakResident() {
  // "5" resets the peak resident size of the process (Linux 4.0 on).
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace testsupport
