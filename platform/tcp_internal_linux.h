#pragma once
// Helpers shared by the Linux TCP client, connection and server (not part of
// the portable interface).
#include <netinet/in.h>

#include <cstdint>

#include "platform/tcp_address.h"

namespace platform::tcp_internal {

// Milliseconds on the real steady clock.
int64_t NowMs();
// The instant timeoutMs from now (kWaitForever: never).
int64_t DeadlineAfter(uint32_t timeoutMs);
// poll() time-out for the time left until a deadline (-1: none).
int PollTimeout(int64_t deadlineMs);

SocketAddress FromSockaddr(const sockaddr_in& sin);
sockaddr_in ToSockaddr(uint32_t ip, uint16_t port);
SocketAddress LocalAddressOf(int fd);
SocketAddress PeerAddressOf(int fd);
void SetNoDelay(int fd);
// The bytes the peer has acknowledged, counted so that they grow by what it
// takes: written (by the current write) less what the send queue still
// holds. Unchanged when the system does not say.
void TakenByPeer(int fd, size_t written, int64_t& taken);

}  // namespace platform::tcp_internal
