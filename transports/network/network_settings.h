#pragma once
// Ports and time-outs of the network transport. Every network device copies
// the process-wide values when it is created and may then be given its own
// (tests run devices side by side on loopback addresses 127.0.0.N with
// ephemeral ports). The defaults are the device protocol's values.
#include <cstdint>

#include "core/store_answers.h"

// The device's management port.
inline constexpr uint16_t kDefaultManagementPort = 1024;

struct TQX_NetworkTimings {
  // A CONNECT reply (text up to CR LF, and the slot table after "ab") must be
  // complete within this one deadline.
  uint32_t ConnectReplyMs = 100;
  // Every other reply line.
  uint32_t ReplyTimeoutMs = 10000;
  // Connecting to the management port. The device protocol leaves it to the
  // system, which waits about two minutes for an unanswered SYN.
  uint32_t ConnectTimeoutMs = 5000;
  // Every ping of a device.
  uint32_t PingTimeoutMs = 1500;
  // The data server's read time-out on the device's data connection.
  uint32_t DataReadTimeoutMs = 1000;
  // Pause between two CONNECT attempts of one open.
  uint32_t ConnectRetryPauseMs = 100;
  // Waiting for the device's data connection after "ok": polls x pause.
  uint32_t DataConnectPolls = 20;
  uint32_t DataConnectPollMs = 50;
  // Waiting for the data connection to go after a DISCONN: polls x pause.
  uint32_t CloseWaitPolls = 20;
  uint32_t CloseWaitPollMs = 10;
  // An ESP device's hard-feature request waits this long for its answer
  // once it went out; then store answers are tools data again.
  uint32_t HardFeatureAnswerMs = 2000;
  // An ESP device's answers come within this long after their command, or
  // never (the answer bound of core/store_answers.h).
  uint32_t AnswerBoundMs = TStoreAnswers::kDefaultAnswerBoundMs;
  // No data for this long starts a recovery step.
  uint32_t ReceiveWatchMs = 10000;
  // A port open this long is closed and opened again by the next read.
  uint32_t ReopenAfterMs = 86400000;

  bool operator==(const TQX_NetworkTimings&) const = default;
};

// The process-wide values new devices start from (thread-safe).
TQX_NetworkTimings NetworkDefaultTimings();
void SetNetworkDefaultTimings(const TQX_NetworkTimings& t);
uint16_t NetworkDefaultManagementPort();
// 0 restores kDefaultManagementPort.
void SetNetworkDefaultManagementPort(uint16_t port);
