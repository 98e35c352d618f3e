#pragma once
// What it takes to fill a loopback data connection: the most its socket
// buffers hold, hour files of any size, a server with its archive on.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/date_time.h"
#include "library/archive/store_data_record.h"
#include "library/tcpserver/qx_tcp_server.h"

namespace tcpservertest {

// About the most a loopback connection holds when its receiver never read:
// the sender's buffer at its limit, the receiver's at its initial size.
inline size_t SocketBuffersMax() {
  size_t low = 0, initial = 0, wmemHigh = 0, rmemInitial = 0;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> wmemHigh;
  std::ifstream("/proc/sys/net/ipv4/tcp_rmem") >> low >> rmemInitial;
  return wmemHigh + rmemInitial;
}

// An hour file (12:00 on 2024-03-26) of one record per minute, each of
// recordBytes data bytes, written a record at a time.
inline void WriteLargeHourFile(const std::string& path, size_t recordBytes) {
  std::ofstream out(path, std::ios::binary);
  std::string data(recordBytes, '\0');
  for (int m = 0; m < 60; ++m) {
    for (size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>(m + i);
    out << StoreDataRecordToBytes(
        {EncodeDateTime(2024, 3, 26, 12, m, 0, 0), EncodeDateTime(2024, 3, 26, 12, m, 59, 0), data});
  }
}

// Starts server on a port the system chooses, its archive below root; the
// folder its hour files are read from ('' when it did not start).
inline std::string StartWithArchive(TQX_TcpServer& server, const std::string& root) {
  if (!server.SetStorageRoot(root).empty()) return std::string();
  server.SetStorageEnabled(true);
  if (!server.StartServer(0)) return std::string();
  const std::string archive = root + std::to_string(server.Port()) + "/MeasuringData_Archive/";
  std::filesystem::create_directories(archive);
  return archive;
}

}  // namespace tcpservertest
