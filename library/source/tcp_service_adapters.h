#pragma once
// The data server and log receiver of this build behind the two service
// interfaces a measurement source uses; the default makers of
// source_services.h build these.
#include <functional>
#include <memory>
#include <string>

#include "library/source/source_services.h"

std::unique_ptr<TSourceDataServer> MakeTcpDataServerService(int logId);
std::unique_ptr<TSourceLogReceiver> MakeTcpLogReceiverService(int logId, const std::string& ip, uint16_t port,
                                                              std::function<void(const std::string&)> onLine);
