#pragma once
// A serial port (a USB CDC node such as /dev/ttyACM0, a serial line such as
// /dev/ttyUSB0, or a pseudo-terminal in tests) in raw 8N1 mode, opened
// exclusively, with the read and write time-outs device code expects:
//
// - read(n): returns when n bytes arrived or when the total read time-out
//   (ReadTimeoutMs) has passed, whichever comes first. A block that arrives in
//   several USB packets is therefore read whole. Success with fewer bytes
//   (also 0) is a time-out; what waits at the port when the time-out is over
//   is still taken. A device that went away is a failed read
//   (IoFail::LinkLost), never an empty one: a hung-up tty reads end of file at
//   once and would otherwise look like an endless run of time-outs.
//   With ReadTimeoutMs 0 a read returns at once with what has arrived.
// - write(): every byte or a failure; the deadline is WriteMsPerByte (20 ms)
//   per byte. A deadline that passes while the port takes no bytes is
//   IoFail::WriteTimeout, with the count of the bytes that did go out; a port
//   that is ready is always written to, however late the writing thread
//   came to look (a loaded machine).
//
// The layer takes any read length. Device-level reads take a uint8_t length
// (at most 255) and loop in pieces of at most 255; the CDC block and ESP readers
// read up to 1024 bytes in one call.
//
// Threads: open() and close() belong to the owner. read(), write(),
// setReadTimeoutMs(), setWriteMsPerByte() and interrupt() may be called from
// any thread, also while another thread reads or writes. interrupt() and
// close() wake a blocked read or write at once (it fails with
// IoFail::InvalidHandle); close() waits until no call uses the descriptor any
// more and only then closes it, so no thread ever blocks on a closed or reused
// descriptor.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/io_fail.h"

namespace platform {

// A port name without "/" is a tty base name ("ttyUSB0") and lives in /dev.
std::string SerialPortPath(const std::string& nameOrPath);
// The path without a leading "/dev/" ("/dev/ttyACM0" -> "ttyACM0").
std::string PortDisplayName(const std::string& path);
// The port's node exists (a dangling by-id link counts as absent).
bool PortPresent(const std::string& nameOrPath);

class SerialPort {
 public:
  static constexpr uint32_t kDefaultBaud = 115200;
  static constexpr uint32_t kDefaultReadTimeoutMs = 200;
  static constexpr uint32_t kDefaultWriteMsPerByte = 20;

  SerialPort();
  ~SerialPort();  // closes
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens nameOrPath (see SerialPortPath) read/write, without becoming the
  // controlling terminal, close-on-exec, exclusively (flock, which also holds
  // against root, plus TIOCEXCL), raw 8N1 at baud without flow control, and
  // discards whatever the driver had buffered. An open port is closed first.
  // Failures: NotFound, InUse, AccessDenied, LinkLost, Other (also for a node
  // that is no tty, or an unsupported baud rate: EINVAL).
  bool open(const std::string& nameOrPath, IoError& err, uint32_t baud = kDefaultBaud);
  // Wakes and waits out every call in progress, then closes. Always leaves
  // the port closed; false (with err) only when the system's close failed.
  bool close(IoError& err);
  bool close();
  bool isOpen() const;
  // The path given to the last successful open().
  std::string path() const;

  // Total read time-out; takes effect with the next read().
  void setReadTimeoutMs(uint32_t ms) { readTimeoutMs_.store(ms); }
  uint32_t readTimeoutMs() const { return readTimeoutMs_.load(); }
  // Write deadline per byte; 0 waits without a deadline (until written,
  // failed, or woken by interrupt()/close()).
  void setWriteMsPerByte(uint32_t ms) { writeMsPerByte_.store(ms); }
  uint32_t writeMsPerByte() const { return writeMsPerByte_.load(); }

  // Reads up to n bytes into buf (see the top of this file). got counts the
  // bytes stored, also when the read fails (bytes that came before a hang-up).
  bool read(uint8_t* buf, size_t n, size_t& got, IoError& err);
  // Appends what was read to out.
  bool read(size_t n, std::string& out, IoError& err);
  // Writes every byte within the deadline. written counts what went out.
  bool write(const void* data, size_t n, size_t& written, IoError& err);
  bool write(std::string_view data, IoError& err);

  // Discards received bytes not yet read.
  bool purgeInput(IoError& err);
  // Sets or clears the RTS line. A port without modem lines (a
  // pseudo-terminal) fails with errno ENOTTY or EINVAL (IoFail::Other).
  bool setRts(bool on, IoError& err);
  // The same for the DTR line (raised by the system at every open).
  bool setDtr(bool on, IoError& err);

  // Makes the read or write in progress, and every later one until close(),
  // fail at once with IoFail::InvalidHandle.
  void interrupt();

  // Tests: where the read and write deadlines read the time (the steady
  // clock when null), to stand for a thread the system does not run.
  using TimeSource = std::chrono::steady_clock::time_point (*)();
  void setTimeSourceForTests(TimeSource now) { timeSource_.store(now); }

 private:
  class Use;  // one read/write call holding the descriptor
  bool setModemLine(int line, bool on, IoError& err);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int fd_ = -1;
  int wakeFd_ = -1;  // eventfd: readable once interrupt() ran
  int users_ = 0;    // calls currently using fd_
  bool interrupted_ = false;
  std::string path_;
  std::atomic<uint32_t> readTimeoutMs_{kDefaultReadTimeoutMs};
  std::atomic<uint32_t> writeMsPerByte_{kDefaultWriteMsPerByte};
  std::atomic<TimeSource> timeSource_{nullptr};
};

}  // namespace platform
