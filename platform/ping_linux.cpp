/*
 * Sends one ICMP echo per call on a fresh socket and polls until the matching reply, a matching
 * ICMP error or the deadline. A datagram ICMP socket is tried first; when that is not permitted, a
 * raw socket is used. The raw socket also sees other ICMP traffic and IP headers, so replies are
 * matched on identifier and sequence, and errors on the packet they quote. On a datagram socket,
 * errors arrive through the error queue instead. A shared atomic counter gives each call its own
 * sequence number.
 */
#include "platform/ping.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>

#include "platform/socket_error.h"

namespace platform {
namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool notPermitted(int e) {
  // These errors mean this socket kind is not allowed or not available, unlike a real failure;
  // only they lead on to the raw socket or to Unavailable.
  return e == EACCES || e == EPERM || e == EPROTONOSUPPORT || e == ESOCKTNOSUPPORT || e == EAFNOSUPPORT;
}

// Internet checksum: sums big-endian 16-bit words, pads an odd last byte with a zero low byte,
// folds the carries back in and inverts; it is computed while bytes 2-3 are still zero.
uint16_t checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (len & 1) sum += uint32_t(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The status number of an ICMP error message.
int icmpStatusOf(int type, int code) {
  switch (type) {
    case ICMP_DEST_UNREACH:
      switch (code) {
        case ICMP_NET_UNREACH:
        case ICMP_NET_UNKNOWN:
        case ICMP_NET_ANO:
        case ICMP_NET_UNR_TOS:
          return kIpDestNetUnreachable;
        case ICMP_PROT_UNREACH:
          return kIpDestProtUnreachable;
        case ICMP_PORT_UNREACH:
          return kIpDestPortUnreachable;
        case ICMP_FRAG_NEEDED:
          return kIpPacketTooBig;
        case ICMP_SR_FAILED:
          return kIpBadRoute;
        default:
          // Any other unreachable code counts as host unreachable.
          return kIpDestHostUnreachable;
      }
    case ICMP_TIME_EXCEEDED:
      // Reassembly time exceeded is told apart from a TTL that ran out in transit.
      return code == ICMP_EXC_FRAGTIME ? kIpTtlExpiredReassembly : kIpTtlExpiredTransit;
    case ICMP_PARAMETERPROB:
      return kIpParameterProblem;
    case ICMP_SOURCE_QUENCH:
      return kIpSourceQuench;
    default:
      return kIpGeneralFailure;
  }
}

bool isErrorType(int type) {
  return type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB ||
         type == ICMP_SOURCE_QUENCH;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class SystemPinger final : public Pinger {
 public:
  PingResult ping(uint32_t address, uint32_t timeoutMs) override {
    PingResult r;
    bool raw = false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      int e = errno;
      if (!notPermitted(e)) return failed(e);
      fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      if (fd < 0) {
        e = errno;
        // r still holds its default outcome, Unavailable, and nothing has been sent.
        if (notPermitted(e)) return r;  // Unavailable
        return failed(e);
      }
      raw = true;
    }
    Socket sock(fd);
    if (!raw) {
      // ICMP errors about our echo come back through the error queue.
      int on = 1;
      setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    }

    // A datagram socket's identifier is set by the kernel; on a raw socket
    // identifier and sequence single out our reply among all ICMP traffic.
    const uint32_t n = nextSeq_.fetch_add(1);
    // The counter's high bits are mixed into the id: at n = 65536 the sequence wraps to 0 while
    // the id becomes the pid XOR 1.
    const uint16_t id = static_cast<uint16_t>(static_cast<uint32_t>(::getpid()) ^ (n >> 16));
    const uint16_t seq = static_cast<uint16_t>(n);
    // Type echo, code 0, checksum zero for now, then id and sequence in network byte order; there
    // is no payload, so the packet is 8 bytes.
    uint8_t packet[8] = {ICMP_ECHO, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
    uint16_t sum = checksum(packet, sizeof packet);
    packet[2] = uint8_t(sum >> 8);
    packet[3] = uint8_t(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The first octet sits in the lowest byte, so this order is network order on any host:
    // 0x0100007F becomes 127.0.0.1.
    const uint8_t b[4] = {uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24)};
    std::memcpy(&to.sin_addr.s_addr, b, 4);

    const int64_t start = nowMs();
    const int64_t deadline = start + timeoutMs;
    if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      return failed(errno);

    uint8_t buf[1500];
    while (true) {
      int64_t left = deadline - nowMs();
      if (left < 0) left = 0;
      // Clamped because poll takes an int of milliseconds; a past deadline polls with 0, so one
      // last check is made before TimedOut.
      if (left > INT_MAX) left = INT_MAX;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      if (rc == 0) {
        r.outcome = PingResult::Outcome::TimedOut;
        r.status = kIpRequestTimedOut;
        return r;
      }
      // Measured from just before sendto to the moment poll returned.
      const uint32_t elapsed = static_cast<uint32_t>(nowMs() - start);
      if (!raw && (p.revents & POLLERR)) {
        int status = readErrorQueue(fd);
        if (status != 0) return icmpError(status, elapsed);
        // A queued error that is no ICMP error is consumed, and the wait goes on.
        continue;
      }
      // Non-blocking: if the data is gone by now, the loop polls again instead of hanging past the
      // deadline.
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return failed(errno);
      }
      const uint8_t* icmp = buf;
      size_t len = static_cast<size_t>(n);
      if (raw) {
        // Raw sockets deliver the IP header too.
        if (len < 20) continue;
        // The header length is the low nibble in 32-bit words: 0x45 gives 20 bytes.
        size_t ihl = (buf[0] & 0x0F) * 4u;
        if (ihl < 20 || len < ihl + 8) continue;
        icmp += ihl;
        len -= ihl;
      }
      if (len < 8) continue;
      // On the datagram socket the identifier is the kernel's, so only the sequence is compared;
      // the raw socket also checks the id.
      if (icmp[0] == ICMP_ECHOREPLY && be16(icmp + 6) == seq && (!raw || be16(icmp + 4) == id)) {
        r.outcome = PingResult::Outcome::Echo;
        r.status = 0;
        r.roundTripMs = elapsed;
        return r;
      }
      // Only on the raw socket, because datagram errors come through the error queue.
      if (raw && isErrorType(icmp[0]) && quotesOurEcho(icmp + 8, len - 8, address, id, seq))
        return icmpError(icmpStatusOf(icmp[0], icmp[1]), elapsed);
    }
  }

 private:
  static PingResult failed(int e) {
    PingResult r;
    r.outcome = PingResult::Outcome::Failed;
    r.status = e;
    r.message = SocketErrorMessage(e);
    return r;
  }

  static PingResult icmpError(int status, uint32_t elapsed) {
    PingResult r;
    r.outcome = PingResult::Outcome::IcmpError;
    r.status = status;
    r.roundTripMs = elapsed;
    return r;
  }

  // An ICMP error quotes the IP header and the first 8 bytes of the packet
  // it is about: ours when it is an echo request to address with our
  // identifier and sequence.
  static bool quotesOurEcho(const uint8_t* q, size_t len, uint32_t address, uint16_t id, uint16_t seq) {
    if (len < 20) return false;
    size_t ihl = (q[0] & 0x0F) * 4u;
    // q[9] is the quoted header's protocol field, and q + 16 below is its destination address,
    // compared in the same byte order as the sent address.
    if (ihl < 20 || len < ihl + 8 || q[9] != IPPROTO_ICMP) return false;
    const uint8_t b[4] = {uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16), uint8_t(address >> 24)};
    if (std::memcmp(q + 16, b, 4) != 0) return false;
    const uint8_t* e = q + ihl;
    return e[0] == ICMP_ECHO && be16(e + 4) == id && be16(e + 6) == seq;
  }

  // Reads one queued error; its status number, or 0 when it is no ICMP error.
  static int readErrorQueue(int fd) {
    uint8_t data[576];
    uint8_t control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A failed read gives 0, which the caller treats as nothing to report, and it keeps waiting.
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee;
      // Copied out rather than cast, so the control bytes need no alignment for the struct.
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      // Only errors that came from ICMP give a status; other origins are skipped.
      if (ee.ee_origin == SO_EE_ORIGIN_ICMP) return icmpStatusOf(ee.ee_type, ee.ee_code);
    }
    return 0;
  }

  // Shared by every thread that uses the system pinger; fetch_add gives concurrent calls distinct
  // numbers until it wraps.
  std::atomic<uint32_t> nextSeq_{1};
};

std::atomic<Pinger*> g_pinger{nullptr};

}  // namespace

Pinger& systemPinger() {
  // A function-local static, built on first use with thread-safe initialization.
  static SystemPinger instance;
  return instance;
}

Pinger& pinger() {
  Pinger* p = g_pinger.load(std::memory_order_acquire);
  // The acquire load pairs with the exchange in setPinger, so a pinger installed on another thread
  // is seen fully built.
  return p ? *p : systemPinger();
}

Pinger* setPinger(Pinger* p) { return g_pinger.exchange(p, std::memory_order_acq_rel); }

}  // namespace platform
