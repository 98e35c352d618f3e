/*
 * Holds the process-wide makers that TSourceItem uses to build its TCP data server and its TCP log
 * receiver; both start out as the TCP service adapters. Each setter swaps in a new maker and
 * returns the previous one, each getter returns a copy, and one mutex guards both makers.
 */
#include "library/source/source_services.h"

#include <mutex>

#include "library/source/tcp_service_adapters.h"

namespace {

std::mutex& Lock() {
  static std::mutex m;
  return m;
}
TSourceDataServerMaker& ServerMaker() {
  static TSourceDataServerMaker m = MakeTcpDataServerService;
  return m;
}
TSourceLogReceiverMaker& ReceiverMaker() {
  static TSourceLogReceiverMaker m = MakeTcpLogReceiverService;
  return m;
}

}  // namespace

TSourceDataServerMaker SetSourceDataServerMaker(TSourceDataServerMaker maker) {
  std::lock_guard<std::mutex> g(Lock());
  std::swap(ServerMaker(), maker);
  return maker;
}

TSourceLogReceiverMaker SetSourceLogReceiverMaker(TSourceLogReceiverMaker maker) {
  std::lock_guard<std::mutex> g(Lock());
  std::swap(ReceiverMaker(), maker);
  return maker;
}

TSourceDataServerMaker SourceDataServerMaker() {
  std::lock_guard<std::mutex> g(Lock());
  return ServerMaker();
}

TSourceLogReceiverMaker SourceLogReceiverMaker() {
  std::lock_guard<std::mutex> g(Lock());
  return ReceiverMaker();
}
