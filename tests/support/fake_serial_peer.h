#pragma once
// FakeSerialPeer: a ColdFire device at the far end of a serial line, for the
// serial report reader, which reads the line one byte at a time
// (DeviceRead(1)) and answers with single-byte writes (DeviceWrite).
//
//   testsupport::ScopedFakeClock clk;
//   auto peer = testsupport::MakeFakeSerialPeer(&clk.get());
//   peer->queueFrame(testsupport::SerialFrame(std::string("\x10\x00\x2A", 3)));
//   peer->expectCommand(2);                 // the next command has 2 bytes
//   TQX_ReportDevice reader(peer);
//   reader.DeviceGetReport(report);         // host writes land in hostBytes()
//
// Device side (a small state machine fed by every successful host write):
//   - queued frames go out one at a time, each when the host reads and no
//     frame waits for an answer;
//   - after a frame's end byte the device waits for the host's answer:
//       that end byte             -> acknowledged; the next frame may follow
//       end byte with bit 0 clear -> rejected; the frame is sent again
//       any other byte            -> the first byte of a command: echoed
//   - in a command every byte is echoed until the command is complete (its
//     length from expectCommand; without one, until the frame's end byte
//     arrives); then the frame's end byte acknowledges the frame and the
//     command is recorded. A different byte after a complete command starts
//     the command again (the host's restart after a wrong echo).
//   - $BC while no frame waits for an answer is a wake-up (counted).
//   - corruptEcho makes one echo wrong, holdEchoes delays them; sendRaw puts bytes on the line as they
//     are (a repeated end byte, garbage, half a frame).
// Host side: DeviceRead(1) pops the next byte; with none left it returns
// nothing and lets ReadTimeoutMs pass on the given fake clock, as a real
// serial read that times out does. Writes can fail as on any FakeDevice.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/fake_device.h"

namespace testsupport {

// A serial frame of payload: length byte (payload + 2), payload and check
// byte (their sum 0 mod 256), each $BC..$BF escaped as $BC, b + 4, then the
// end byte. badCheck adds 1 to the check byte.
std::string SerialFrame(const std::string& payload, uint8_t endByte = 0xBF, bool badCheck = false);

class FakeSerialPeer : public FakeDevice {
 public:
  FakeSerialPeer(const FakeDeviceOptions& o, FakeClock* clock);

  std::string DeviceRead(uint8_t len) override;

  // ---- Script
  void queueFrame(const std::string& wireBytes);
  void sendRaw(const std::string& bytes);
  // The next command the host starts has this many bytes.
  void expectCommand(size_t length);
  // The echo of byte `index` (0-based) of the next command is `value`, once.
  void corruptEcho(size_t index, uint8_t value);
  // While held, echoes wait; releasing puts them on the line (a slow device).
  void holdEchoes(bool hold);

  // ---- What happened
  std::string hostBytes() const;              // every byte the host wrote successfully
  std::vector<std::string> commands() const;  // completed commands
  int acks() const;
  int rejects() const;
  int wakeUps() const;
  bool lineEmpty() const;  // nothing left for the host to read

 private:
  enum class State { Idle, AwaitAnswer, Command };
  void onHostByte(uint8_t b);
  void sendFrameLocked(const std::string& frame);

  FakeClock* clock_;
  mutable std::mutex pm_;
  std::deque<uint8_t> line_;
  std::deque<std::string> frames_;
  std::deque<size_t> commandLengths_;
  std::optional<std::pair<size_t, uint8_t>> corrupt_;
  bool holdEchoes_ = false;
  std::string heldEchoes_;
  State state_ = State::Idle;
  std::string current_;  // frame waiting for its answer
  uint8_t currentEnd_ = 0xBF;
  std::string command_;
  std::optional<size_t> commandLength_;
  std::string hostBytes_;
  std::vector<std::string> commands_;
  int acks_ = 0;
  int rejects_ = 0;
  int wakeUps_ = 0;
};

// A serial ColdFire device, port open. clock may be null (no time passes on
// an empty read).
std::shared_ptr<FakeSerialPeer> MakeFakeSerialPeer(FakeClock* clock, int logId = -1);

}  // namespace testsupport
