/*
 * Plays the device end of a serial line for a reader that works byte by byte. Host writes reach
 * onHostByte through the write hook set in the constructor, which drives a three-state machine:
 * Idle, AwaitAnswer after a frame went out, and Command while the host's command bytes are echoed.
 * DeviceRead moves a queued frame onto the line only when the line is empty and the machine is
 * Idle, then pops bytes from the line. Every script call, read and write shares the pm_ mutex, and
 * the clock is advanced outside it.
 */
#include "tests/support/fake_serial_peer.h"

namespace testsupport {

namespace {

void AppendEscaped(std::string& out, uint8_t b) {
  // Example: $BD becomes $BC $C1 and $BC itself becomes $BC $C0, so $BC only ever starts an escape
  // pair.
  if (b >= 0xBC && b <= 0xBF) {
    out += static_cast<char>(0xBC);
    out += static_cast<char>(b + 4);
  } else {
    out += static_cast<char>(b);
  }
}

}  // namespace

std::string SerialFrame(const std::string& payload, uint8_t endByte, bool badCheck) {
  // Payloads over 253 bytes wrap the length byte.
  const uint8_t len = static_cast<uint8_t>(payload.size() + 2);
  uint8_t sum = len;
  std::string out;
  AppendEscaped(out, len);
  for (char c : payload) {
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    AppendEscaped(out, static_cast<uint8_t>(c));
  }
  // Example: payload 10 00 2A gives length 5, a sum of $3F and a check of $C1, so the frame is 05
  // 10 00 2A C1 BF. The length byte counts in the sum and is escaped like the rest; the end byte
  // is not.
  uint8_t check = static_cast<uint8_t>(0x100 - sum);
  if (badCheck) ++check;
  AppendEscaped(out, check);
  out += static_cast<char>(endByte);
  return out;
}

FakeSerialPeer::FakeSerialPeer(const FakeDeviceOptions& o, FakeClock* clock) : FakeDevice(o), clock_(clock) {
  setOnWrite([this](FakeDevice&, const std::string& data) {
    std::lock_guard<std::mutex> lock(pm_);
    // The lock covers the whole write, so a read never sees a write half processed.
    for (char c : data) onHostByte(static_cast<uint8_t>(c));
  });
}

std::string FakeSerialPeer::DeviceRead(uint8_t len) {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(pm_);
    // A frame waiting for its answer or bytes still on the line keep the next frame queued.
    if (line_.empty() && state_ == State::Idle && !frames_.empty()) {
      std::string frame = std::move(frames_.front());
      frames_.pop_front();
      sendFrameLocked(frame);
    }
    while (out.size() < len && !line_.empty()) {
      out += static_cast<char>(line_.front());
      line_.pop_front();
    }
  }
  // Time passes only on an empty read; with a null clock nothing advances.
  if (out.empty() && clock_) clock_->advance(ReadTimeoutMs());
  return out;
}

void FakeSerialPeer::sendFrameLocked(const std::string& frame) {
  current_ = frame;
  // The answer bytes are compared with the frame's own last byte, or $BF for an empty frame. pm_
  // must be held.
  currentEnd_ = frame.empty() ? 0xBF : static_cast<uint8_t>(frame.back());
  for (char c : frame) line_.push_back(static_cast<uint8_t>(c));
  state_ = State::AwaitAnswer;
}

void FakeSerialPeer::onHostByte(uint8_t b) {
  hostBytes_ += static_cast<char>(b);
  auto echo = [this](uint8_t v) {
    // Called after the byte has been appended to command_, so index is that byte's 0-based
    // position; a corruption is used once and then dropped.
    const size_t index = command_.size() - 1;
    if (corrupt_ && corrupt_->first == index) {
      v = corrupt_->second;
      corrupt_.reset();
    }
    if (holdEchoes_)
      heldEchoes_ += static_cast<char>(v);
    else
      line_.push_back(v);
  };
  auto startCommand = [&] {
    state_ = State::Command;
    command_.assign(1, static_cast<char>(b));
    echo(b);
  };
  switch (state_) {
    case State::Idle:
      if (b == 0xBC) ++wakeUps_;
      return;
    case State::AwaitAnswer:
      // If the end byte has bit 0 clear, end & $FE equals it, so such a frame can be acknowledged
      // but never rejected.
      if (b == currentEnd_) {
        ++acks_;
        state_ = State::Idle;
      } else if (b == (currentEnd_ & 0xFE)) {
        ++rejects_;
        // The rejected frame is appended to the line again and the state stays AwaitAnswer.
        sendFrameLocked(current_);
      } else {
        // Each command start takes the next length from expectCommand, or none, which makes
        // completion wait for the end byte.
        commandLength_.reset();
        if (!commandLengths_.empty()) {
          commandLength_ = commandLengths_.front();
          commandLengths_.pop_front();
        }
        startCommand();
      }
      return;
    case State::Command: {
      // Checked before b is appended: with length 2, the first byte starts the command, the second
      // is echoed and makes it 2 long, and the third completes it and must be the end byte to be
      // recorded.
      const bool complete = commandLength_ ? command_.size() >= *commandLength_ : b == currentEnd_;
      if (complete) {
        if (b == currentEnd_) {
          commands_.push_back(command_);
          command_.clear();
          ++acks_;
          state_ = State::Idle;
        } else {
          // commandLength_ is kept, so the restarted command expects the same length.
          startCommand();  // the host starts the command again
        }
        return;
      }
      command_ += static_cast<char>(b);
      echo(b);
      return;
    }
  }
}

void FakeSerialPeer::queueFrame(const std::string& wireBytes) {
  std::lock_guard<std::mutex> lock(pm_);
  frames_.push_back(wireBytes);
}

void FakeSerialPeer::sendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(pm_);
  for (char c : bytes) line_.push_back(static_cast<uint8_t>(c));
}

void FakeSerialPeer::expectCommand(size_t length) {
  std::lock_guard<std::mutex> lock(pm_);
  commandLengths_.push_back(length);
}

void FakeSerialPeer::corruptEcho(size_t index, uint8_t value) {
  std::lock_guard<std::mutex> lock(pm_);
  corrupt_ = std::make_pair(index, value);
}

void FakeSerialPeer::holdEchoes(bool hold) {
  std::lock_guard<std::mutex> lock(pm_);
  holdEchoes_ = hold;
  if (hold) return;
  // Released echoes go onto the line in the order they were held.
  for (char c : heldEchoes_) line_.push_back(static_cast<uint8_t>(c));
  heldEchoes_.clear();
}

std::string FakeSerialPeer::hostBytes() const {
  std::lock_guard<std::mutex> lock(pm_);
  return hostBytes_;
}

std::vector<std::string> FakeSerialPeer::commands() const {
  std::lock_guard<std::mutex> lock(pm_);
  return commands_;
}

int FakeSerialPeer::acks() const {
  std::lock_guard<std::mutex> lock(pm_);
  return acks_;
}

int FakeSerialPeer::rejects() const {
  std::lock_guard<std::mutex> lock(pm_);
  return rejects_;
}

int FakeSerialPeer::wakeUps() const {
  std::lock_guard<std::mutex> lock(pm_);
  return wakeUps_;
}

bool FakeSerialPeer::lineEmpty() const {
  std::lock_guard<std::mutex> lock(pm_);
  // Queued frames count as not empty, though they reach the line only on a read.
  return line_.empty() && frames_.empty();
}

std::shared_ptr<FakeSerialPeer> MakeFakeSerialPeer(FakeClock* clock, int logId) {
  FakeDeviceOptions o;
  o.logId = logId;
  o.devType = QX_Serial;
  o.peerType = ptColdfire;
  // The device starts open; the port type and peer type are the values the serial reader is meant
  // to deal with.
  o.open = true;
  o.name = "FakeSerialPeer";
  return std::make_shared<FakeSerialPeer>(o, clock);
}

}  // namespace testsupport
