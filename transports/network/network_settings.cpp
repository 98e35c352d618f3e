/*
 * Keeps the process-wide timings and management port that network devices copy when created. The
 * timings struct is read and replaced whole under one mutex, so a reader never sees half of an
 * update, while the port is a single atomic value.
 */
#include "transports/network/network_settings.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex& timingsLock() {
  static std::mutex m;
  return m;
}
TQX_NetworkTimings& timings() {
  static TQX_NetworkTimings t;
  return t;
}
std::atomic<uint16_t> gManagementPort{kDefaultManagementPort};

}  // namespace

TQX_NetworkTimings NetworkDefaultTimings() {
  std::lock_guard<std::mutex> lock(timingsLock());
  return timings();
}

void SetNetworkDefaultTimings(const TQX_NetworkTimings& t) {
  std::lock_guard<std::mutex> lock(timingsLock());
  timings() = t;
}

uint16_t NetworkDefaultManagementPort() { return gManagementPort.load(); }

void SetNetworkDefaultManagementPort(uint16_t port) {
  gManagementPort.store(port == 0 ? kDefaultManagementPort : port);
}
