#include "tests/support/usb_emulator.h"

#include <cstdio>

#include "core/byte_string.h"
#include "core/frames/esp_frame.h"
#include "core/wire_constants.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

uint8_t at(const std::string& s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

uint32_t be32(const std::string& s, size_t i) {
  return uint32_t{at(s, i)} << 24 | uint32_t{at(s, i + 1)} << 16 | uint32_t{at(s, i + 2)} << 8 | uint32_t{at(s, i + 3)};
}

std::string hex8(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

bool isStreamCommand(uint8_t c) { return c >= 0x80 && c != 0x85 && (c < 0xBC || c > 0xBF); }

// The kind byte of a USB user in the connected-users answer.
constexpr char kUsbUser = 2;

// The "Too Many Users!" answer of a ColdFire device: the 21-byte legacy
// frame of report $7FFA.
std::string tooManyUsersAnswer() { return LegacyFrames({std::string("\x7F\xFA", 2) + "Too Many Users!"}); }

// What an ESP device streams for its n-th 100 ms (UsbEmulator::EspStream).
EspFrame espStreamFrame(UsbEmulator::EspStream stream, int firmware, uint32_t n) {
  if (stream == UsbEmulator::EspStream::Heartbeat) {
    EspFrame heartbeat;
    heartbeat.type = kEspTypeBrace;
    heartbeat.setValuesU64({n});
    return heartbeat;
  }
  if (firmware >= 114) return EspCounterFrame(n);
  // The FPGA counts ms modulo 20000. Above firmware 110 a measurement is
  // stamped with its interval's last ms and carries the count its interval
  // began with.
  const uint64_t end = uint64_t{n} * 100;
  const std::vector<double> value = {static_cast<double>(n)};
  if (firmware > 110) return EspDataFrame(0x16, value, static_cast<uint16_t>((end - 1) % 20000), n - 1);
  return EspDataFrame(0x16, value, static_cast<uint16_t>(end % 20000), n);
}

}  // namespace

UsbEmulator::UsbEmulator(Options options)
    : options_(std::move(options)),
      link_(options_.linkName),
      model_({.kind = options_.personality == Personality::Esp ? FlashDeviceModel::Kind::Esp
                                                               : FlashDeviceModel::Kind::ColdFire,
              .firmwareVersion = options_.firmwareVersion,
              .bootLoader = options_.bootLoader}) {
  if (isEsp()) {
    store_.setInt(5, options_.hardFeature);
  }
  for (int slot = 1; slot <= 4; ++slot) streams_[slot].readAddress = CdcUserPointer(slot, 0x100);
  thread_ = std::thread([this] { run(); });
}

UsbEmulator::~UsbEmulator() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  link_.unplug();  // wakes a blocked read or write
  thread_.join();
}

// ---- What arrived ------------------------------------------------------------------

std::vector<UsbEmulator::Command> UsbEmulator::commands() const {
  std::lock_guard<std::mutex> lock(m_);
  return commands_;
}

std::string UsbEmulator::received() const {
  std::lock_guard<std::mutex> lock(m_);
  return received_;
}

void UsbEmulator::clearCommands() {
  std::lock_guard<std::mutex> lock(m_);
  commands_.clear();
  received_.clear();
}

bool UsbEmulator::waitForCommand(const std::string& bytes, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& c : commands_)
      if (c.bytes == bytes) return true;
    return false;
  });
}

bool UsbEmulator::waitForCommands(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return commands_.size() >= n; });
}

int UsbEmulator::countCommand(const std::string& bytes) const {
  std::lock_guard<std::mutex> lock(m_);
  int n = 0;
  for (const auto& c : commands_) n += c.bytes == bytes;
  return n;
}

// ---- Scripting -------------------------------------------------------------------------

void UsbEmulator::setCommandHandler(CommandHandler handler) {
  std::lock_guard<std::mutex> lock(m_);
  handler_ = std::move(handler);
}

void UsbEmulator::sendReports(int slot, const std::vector<std::string>& reports) {
  std::lock_guard<std::mutex> lock(m_);
  if (isEsp()) return;
  queueLocked(blockLocked(slot, LegacyFrames(reports), 0, false));
}

void UsbEmulator::sendToolsAnswer(const std::string& data) {
  std::lock_guard<std::mutex> lock(m_);
  if (isEsp())
    queueLocked(espFrameLocked(selected_, EspToolsRawFrame(data)));
  else
    queueLocked(blockLocked(selected_, data, kCdcFlagToolsData, false));
}

void UsbEmulator::sendFrame(int slot, EspFrame frame) {
  std::lock_guard<std::mutex> lock(m_);
  queueLocked(espFrameLocked(slot, std::move(frame)));
}

void UsbEmulator::sendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_);
  queueLocked(bytes);
}

void UsbEmulator::setMemory(uint32_t address, const std::string& bytes) { model_.setMemory(address, bytes); }

void UsbEmulator::setStoreInt(uint8_t key, uint32_t value) {
  std::lock_guard<std::mutex> lock(m_);
  store_.setInt(key, value);
}

void UsbEmulator::setStoreString(uint8_t key, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_);
  store_.setString(key, value);
}

std::string UsbEmulator::storeString(uint8_t key) const {
  std::lock_guard<std::mutex> lock(m_);
  return store_.getString(key);
}

void UsbEmulator::setStoreBlock(uint8_t key, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_);
  store_.setBlock(key, value);
}

uint32_t UsbEmulator::storeInt(uint8_t key) const {
  std::lock_guard<std::mutex> lock(m_);
  return store_.getInt(key);
}

bool UsbEmulator::streaming(int slot) const {
  std::lock_guard<std::mutex> lock(m_);
  return slot >= 1 && slot <= 4 && slots_[slot].inUse && !slots_[slot].tools;
}

bool UsbEmulator::slotInUse(int slot) const {
  std::lock_guard<std::mutex> lock(m_);
  return slot >= 1 && slot <= 4 && slots_[slot].inUse;
}

void UsbEmulator::setQuiet(bool quiet) {
  std::lock_guard<std::mutex> lock(m_);
  quiet_ = quiet;
}

// ---- The cable ---------------------------------------------------------------------------

void UsbEmulator::unplug() {
  link_.unplug();
  std::lock_guard<std::mutex> lock(m_);
  if (cableHook_) cableHook_(false);
  resetAll();
  inbuf_.clear();
  deferred_.clear();
  outgoing_.clear();
  replugPending_ = false;
}

void UsbEmulator::plug() {
  link_.plug();
  std::lock_guard<std::mutex> lock(m_);
  if (cableHook_) cableHook_(true);
}

void UsbEmulator::cutPower() {
  unplug();
  std::lock_guard<std::mutex> lock(m_);
  store_.forgetLate();
  forgetStreamsLocked();
}

void UsbEmulator::setCableHook(std::function<void(bool plugged)> hook) {
  std::lock_guard<std::mutex> lock(m_);
  cableHook_ = std::move(hook);
}

int UsbEmulator::restarts() const {
  std::lock_guard<std::mutex> lock(m_);
  return restarts_;
}

uint64_t UsbEmulator::bytesSent() const {
  std::lock_guard<std::mutex> lock(m_);
  return bytesSent_;
}

void UsbEmulator::restartLocked() {
  ++restarts_;
  store_.forgetLate();
  resetAll();
  forgetStreamsLocked();
  if (options_.replugAfterResetMs >= 0) {
    // Unplugging on this thread would drop what is queued; do it here and
    // plug again later from the loop.
    outgoing_.clear();
    link_.unplug();
    if (cableHook_) cableHook_(false);
    replugPending_ = true;
    replugAt_ = Clock::now() + std::chrono::milliseconds(options_.replugAfterResetMs);
  }
}

void UsbEmulator::resetAll() {
  for (int s = 1; s <= 4; ++s) slots_[s] = Slot{};
  selected_ = 1;
}

// A restarted device begins its buffer afresh and has nothing to repeat.
void UsbEmulator::forgetStreamsLocked() {
  for (int s = 1; s <= 4; ++s) streams_[s] = Stream{CdcUserPointer(s, 0), false};
  espPtr_ = 0;
  espStreamHeld_ = false;
}

void UsbEmulator::streamLocked(Slot& s) {
  s.inUse = true;
  s.tools = false;
  s.nextData = Clock::now() + std::chrono::milliseconds(options_.dataIntervalMs);
}

// ---- The thread --------------------------------------------------------------------------

void UsbEmulator::run() {
  {
    std::lock_guard<std::mutex> lock(m_);
    runner_ = std::this_thread::get_id();
  }
  for (;;) {
    bool replug = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (stop_) return;
      if (replugPending_ && Clock::now() >= replugAt_) {
        replugPending_ = false;
        replug = true;
      }
    }
    if (replug) plug();
    if (!link_.plugged()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    uint64_t plugging = 0;
    const std::string bytes = link_.readAvailable(5, &plugging);
    if (!bytes.empty()) handleBytes(bytes, plugging);
    sendLateAnswer();
    actOnDeferred();  // once a held answer has gone
    periodicData();
    for (;;) {
      Outgoing out;
      {
        std::lock_guard<std::mutex> lock(m_);
        if (stop_ || outgoing_.empty()) break;
        out = std::move(outgoing_.front());
        outgoing_.pop_front();
        // An unplug clears the queue: what is taken off it now goes out on
        // this cable or not at all, however late this thread comes to write.
        if (out.plugging == 0) out.plugging = link_.pluggings();
      }
      // A device keeps what a host that does not read (a paused port
      // thread) has not taken yet; the rest goes out first, on a later pass.
      const PtyLink::Written w = link_.writeToHostPartly(out.bytes, 1000, out.plugging);
      {
        std::lock_guard<std::mutex> lock(m_);
        bytesSent_ += w.bytes;
        if (w.timedOut && !stop_ && link_.plugged()) outgoing_.push_front({out.bytes.substr(w.bytes), out.plugging});
      }
      if (w.timedOut) break;
    }
  }
}

void UsbEmulator::handleBytes(const std::string& bytes, uint64_t plugging) {
  {
    std::lock_guard<std::mutex> lock(m_);
    // Bytes that were on their way when the cable was pulled are lost with
    // it, however late this thread comes to take them: they are not
    // recorded after the unplug, nor acted on after the next plug.
    if (!link_.plugged() || link_.pluggings() != plugging) return;
    received_ += bytes;
    inbuf_ += bytes;
    bool startSeen = false;
    while (!inbuf_.empty()) {
      const size_t len = at(inbuf_, 0);
      if (inbuf_.size() < len + 1) break;
      Command c{inbuf_.substr(1, len), selected_, Clock::now()};
      inbuf_.erase(0, len + 1);
      // A user switch changes the slot of what follows at once.
      if (c.bytes.size() == 2 && at(c.bytes, 0) == 0x85 && at(c.bytes, 1) >= 0x28 && at(c.bytes, 1) <= 0x2B)
        selected_ = at(c.bytes, 1) - 0x27;
      if (!c.bytes.empty() && at(c.bytes, 0) == 0xBE) startSeen = true;
      commands_.push_back(c);
      deferred_.push_back(std::move(c));
    }
    // An answer held until the next session goes when the host starts one,
    // then the device acts on what it took meanwhile, and then on the start.
    if (startSeen && store_.heldUntilStart())
      if (auto held = store_.takeHeld()) queueLocked(espFrameLocked(held->slot, held->answer));
  }
  changed_.notify_all();
  actOnDeferred();
}

void UsbEmulator::actOnDeferred() {
  for (;;) {
    Command c;
    {
      std::lock_guard<std::mutex> lock(m_);
      // A device that answers in order acts on nothing after a request whose
      // answer it holds.
      if (deferred_.empty() || store_.stalls()) return;
      c = std::move(deferred_.front());
      deferred_.pop_front();
      // An unplug clears what is not yet taken; the answers to this command
      // go out on the cable it came in on or not at all.
      actingIn_ = link_.pluggings();
    }
    // A device that lost power or restarts acts on nothing it had not yet
    // taken, even if the bytes were already in its buffer.
    if (!link_.plugged()) {
      std::lock_guard<std::mutex> lock(m_);
      deferred_.clear();
      actingIn_ = 0;
      return;
    }
    handleCommand(c);
    std::lock_guard<std::mutex> lock(m_);
    actingIn_ = 0;
  }
}

void UsbEmulator::handleCommand(const Command& c) {
  CommandHandler handler;
  bool held;
  {
    std::lock_guard<std::mutex> lock(m_);
    handler = handler_;
    held = store_.releasesAfter(c.bytes);
  }
  if (!handler || !handler(*this, c)) builtInAnswer(c);
  // A held-back answer follows the answer to the command it waits for.
  if (held) {
    std::lock_guard<std::mutex> lock(m_);
    if (auto answer = store_.takeHeld()) queueLocked(espFrameLocked(answer->slot, answer->answer));
  }
}

void UsbEmulator::setNextAnswerFate(char id, uint8_t key, EspStore::Fate fate, uint32_t lateMs) {
  std::lock_guard<std::mutex> lock(m_);
  store_.setNextAnswerFate(id, key, fate, lateMs);
}

void UsbEmulator::setNextHardFeatureAnswer(EspStore::HardFeatureAnswer how, uint32_t lateMs) {
  std::lock_guard<std::mutex> lock(m_);
  store_.setNextHardFeatureAnswer(how, lateMs);
}

void UsbEmulator::setVersionReportFate(EspStore::Fate fate, uint32_t lateMs, int skip) {
  std::lock_guard<std::mutex> lock(m_);
  store_.setVersionReportFate(fate, lateMs, skip);
}

void UsbEmulator::clearFaults() {
  std::lock_guard<std::mutex> lock(m_);
  store_.clearFaults();
}

void UsbEmulator::sendLateAnswer() {
  std::lock_guard<std::mutex> lock(m_);
  if (auto late = store_.takeDue(Clock::now())) queueLocked(espFrameLocked(late->slot, late->answer));
}

std::string UsbEmulator::espFramesLocked(int slot, const EspFrame& frame, int copies) {
  std::string bytes;
  for (; copies > 0; --copies) bytes += espFrameLocked(slot, frame);
  return bytes;
}

void UsbEmulator::setStoreAnswerForms(EspStore::AnswerForms forms) {
  std::lock_guard<std::mutex> lock(m_);
  store_.setAnswerForms(forms);
}

void UsbEmulator::releaseHardFeatureAnswer() {
  std::lock_guard<std::mutex> lock(m_);
  if (!store_.letGo()) return;
  if (auto held = store_.takeHeld()) queueLocked(espFrameLocked(held->slot, held->answer));
}

void UsbEmulator::builtInAnswer(const Command& c) {
  const std::string& b = c.bytes;
  if (b.empty()) return;
  const uint8_t c0 = at(b, 0), c1 = at(b, 1);
  if (c0 == 0xBE) return startSlot(c);
  if (c0 == 0x01 || c0 == 0x80 || c0 == 0x81) {
    std::lock_guard<std::mutex> lock(m_);
    if (!isEsp() && isStreamCommand(c0)) slots_[c.slot].discardPending = true;
  }
  if (c0 == 0x01 || c0 == 0x80 || c0 == 0x81) return sendVersion(c.slot);

  std::lock_guard<std::mutex> lock(m_);
  Slot& s = slots_[c.slot];
  if (c0 == 0x04 && c1 == 's' && b.size() >= 6) {  // ESP resume
    if (espStreamHeld_)
      espPtr_ = be32(b, 2) & kEspBufferPtrMask;
    else if (options_.espResumeAfterRestart == Options::EspResumeAfterRestart::Ignored)
      return;
    espStreamHeld_ = true;
    streamLocked(s);
    return;
  }
  if (c0 != 0x85) {
    if (!isEsp() && isStreamCommand(c0)) s.discardPending = true;
    return;
  }
  // Memory, programming and the ESP image: the device model's part.
  if (const FlashDeviceModel::Reaction r = model_.command(b); r.handled) {
    if (r.answer)
      queueLocked(isEsp() ? espFrameLocked(c.slot, EspToolsRawFrame(*r.answer))
                          : blockLocked(c.slot, *r.answer, kCdcFlagToolsData, false));
    if (r.signal == FlashDeviceModel::Signal::EspReady) queueLocked(espFrameLocked(c.slot, EspStatusFrame(253)));
    if (r.signal == FlashDeviceModel::Signal::EspCleared) queueLocked(espFrameLocked(c.slot, EspDiscardedFrame()));
    if (r.restart) restartLocked();
    return;
  }
  switch (c1) {
    case 0x28: case 0x29: case 0x2A: case 0x2B:
      return;  // selected while parsing
    case 0x10:
      s.inUse = true;
      s.tools = true;
      return;
    case 0x11:
    case 0x60:
      s = Slot{};
      return;
    case 0x50:  // 'P'
    case 0x51:  // reset after a configuration write
      restartLocked();
      return;
    case 't': case 'u': case 'v': case 'w': case 's':
      if (!isEsp() && b.size() >= 6) {
        Stream& stream = streams_[c.slot];
        // A restarted device goes on from where it stands: its bank start.
        if (stream.held) stream.readAddress = be32(b, 2);
        stream.held = true;
        s.repeatPending = true;
        streamLocked(s);
      }
      return;
    case 'r':  // resume by seconds
      if (!isEsp() && b.size() >= 3) {
        streams_[c.slot].held = true;
        streamLocked(s);
      }
      return;
    case 0x42:  // status read; parameter 1: connected users, each a USB user
      if (b.size() >= 3 && at(b, 2) == 0x01) {
        std::string users(16, '\0');
        for (int u = 1; u <= 4; ++u)
          if (slots_[u].inUse) users[static_cast<size_t>(u - 1) * 4 + (isEsp() ? 0 : 3)] = kUsbUser;
        queueLocked(isEsp() ? espFrameLocked(c.slot, EspToolsRawFrame(users))
                            : blockLocked(c.slot, users, kCdcFlagToolsData, false));
      }
      return;
    case 0x45:  // ESP store read
      if (isEsp()) {
        if (auto late = store_.takeHeldBefore(b)) queueLocked(espFrameLocked(late->slot, late->answer));
        if (auto frame = store_.read(b, options_.firmwareVersion))
          if (!store_.withholds(b, *frame, c.slot))
            queueLocked(espFramesLocked(c.slot, *frame, store_.copies(b)));
      }
      return;
    case 0x24:  // ESP store erase
    case 0x25:  // ESP store write
      if (isEsp()) store_.write(b);
      return;
    default:
      return;  // no answer of its own
  }
}

void UsbEmulator::startSlot(const Command& c) {
  int slot = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (slotCount() == 1) {
      slot = 1;  // a single-user device (re)starts its one user
    } else if (c.bytes.size() >= 2) {
      const int asked = at(c.bytes, 1) + 1;
      if (asked >= 1 && asked <= 4 && !slots_[asked].inUse) slot = asked;
    } else {
      for (int s = 1; s <= 4; ++s)
        if (!slots_[s].inUse) {
          slot = s;
          break;
        }
    }
    if (slot == 0) {
      if (isEsp())
        queueLocked(espFrameLocked(1, EspTooManyUsersFrame()));
      else
        queueLocked(blockLocked(1, tooManyUsersAnswer(), 0, true));
      return;
    }
    selected_ = slot;
    if (isEsp())
      espStreamHeld_ = true;
    else
      streams_[slot].held = true;
    streamLocked(slots_[slot]);
  }
  if (isEsp()) sendVersion(slot);
}

void UsbEmulator::sendVersion(int slot) {
  std::lock_guard<std::mutex> lock(m_);
  const int fw = options_.firmwareVersion;
  if (isEsp()) {
    const std::string text = "ZEB2 U / " + hex8(options_.serialNumber) + " " + std::to_string(slot) +
                             " / FW: ZEB2-" + std::to_string(fw / 100) + "." + std::to_string(fw % 100) +
                             " 230405 / HW: 230101.01 / IP: 0500A8C0";
    const EspFrame report = EspMessageFrame(0x7001, text);
    queueLocked(espFramesLocked(slot, report, store_.versionReportCopies(report, slot)));
    return;
  }
  const std::string text = "VERSION ZEB: " + std::to_string(fw) + " U CF 20240326 User" + std::to_string(slot) +
                           " / 240101.01 / " + hex8(options_.serialNumber) + " / 192.168.0.5 / end";
  queueLocked(blockLocked(slot, LegacyFrames({LegacyReport(0x7001, text)}), 0, false));
}

void UsbEmulator::periodicData() {
  std::lock_guard<std::mutex> lock(m_);
  if (options_.dataIntervalMs <= 0 || quiet_) return;
  const auto now = Clock::now();
  for (int slot = 1; slot <= 4; ++slot) {
    Slot& s = slots_[slot];
    if (!s.inUse || s.tools || now < s.nextData) continue;
    s.nextData = now + std::chrono::milliseconds(options_.dataIntervalMs);
    ++s.counter;
    if (isEsp())
      queueLocked(espFrameLocked(slot, espStreamFrame(options_.espStream, options_.firmwareVersion, s.counter)));
    else
      queueLocked(blockLocked(slot, LegacyFrames({LegacyReport(0x7016, CardinalToBytesBE(s.counter))}), 0, false));
  }
}

// ---- Building ------------------------------------------------------------------------------

std::string UsbEmulator::blockLocked(int slot, const std::string& payload, uint32_t extraFlags, bool noUser) {
  if (slot < 1 || slot > 4) slot = 1;
  Slot& s = slots_[slot];
  Stream& stream = streams_[slot];
  CdcBlock b(options_.bufferSize, payload);
  b.flags = extraFlags;
  if (options_.multiUser) b.setMultiUser();
  if (noUser) return b.bytes();
  const bool data = !(extraFlags & kCdcFlagToolsData);
  if (data) stream.readAddress += static_cast<uint32_t>(payload.size());
  const bool repeatAddress = options_.readPointer == Options::ReadPointer::RepeatAddress;
  b.forUser(slot, stream.readAddress + (repeatAddress ? options_.unsentBytes : 0));
  b.pointerB = repeatAddress ? stream.readAddress : b.pointerA;
  if (data) {
    if (s.discardPending) {
      b.setDiscarded();
      s.discardPending = false;
    }
    if (s.repeatPending || repeatAddress) {
      b.setRepeatAddress(stream.readAddress);
      s.repeatPending = false;
    }
  }
  return b.bytes();
}

std::string UsbEmulator::espFrameLocked(int slot, EspFrame frame) {
  frame.userSlot = slot < 1 || slot > 4 ? 1 : slot;
  frame.bufferPtr = espPtr_;
  const std::string bytes = frame.bytes();
  TESPFrame parsed;
  if (ESPFrameFromAnsi(parsed, bytes, false)) espPtr_ = ESPFrameNextBufferPtr(parsed);
  return bytes;
}

void UsbEmulator::queueLocked(std::string bytes) {
  if (bytes.empty()) return;
  // Answers given while the emulator's thread acts on a command belong to
  // the cable it came in on; whatever else is queued goes out on the cable
  // plugged when it is sent.
  const bool answer = std::this_thread::get_id() == runner_;
  outgoing_.push_back({std::move(bytes), answer ? actingIn_ : 0});
}

}  // namespace testsupport
