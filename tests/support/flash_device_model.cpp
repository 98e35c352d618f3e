/*
 * Models a device's memory and command handling for tests, with one mutex guarding all state.
 * Flash, the RAM image and internal RAM are dense byte vectors, each with a per-byte written flag,
 * and every other address goes to a sparse map. command() decodes $85-prefixed commands and sends
 * them to the ColdFire or ESP handling according to Options::kind. Tool writes go through
 * writeLocked, which sets the written flags that the vector-table check in programColdFireLocked
 * and written() rely on; setMemory skips those flags. Programming records, runs and violations
 * build up until clearHistory(), and every inspector returns a copy taken under the lock.
 */
#include "tests/support/flash_device_model.h"

#include <cstdio>

#include "tests/support/systemcode_standin.h"

namespace testsupport {
namespace {

constexpr uint32_t kFlashSize = 0x80000;
constexpr uint32_t kRamImage = 0x30000000;
constexpr uint32_t kInternal = 0x20000000;
constexpr uint32_t kInternalSize = 0x10000;
constexpr uint32_t kVectorTableEnd = 0x20000300;
// The three programming parameters are big-endian words at these consecutive addresses, read back
// with be32Locked.
constexpr uint32_t kFirstSource = 0x2000F604;
constexpr uint32_t kLastSource = 0x2000F608;
constexpr uint32_t kDestination = 0x2000F60C;
constexpr uint32_t kStatusAddress = 0x2000F614;
constexpr uint32_t kRoutineAddress = 0x2000F700;
// Counts the whole command, $85 and the address included, so 122 data bytes already make a
// 128-byte command.
constexpr size_t kMaxCommand = 128;
constexpr size_t kMaxImageBlock = 128;

// Indexes past the end read as 0, so short commands decode without bounds checks; a 2-byte $85 $27
// yields be32(b, 2) == 0.
uint8_t at(const std::string& s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

uint32_t be32(const std::string& s, size_t i) {
  // Big-endian: bytes 12 34 56 78 give 0x12345678.
  return uint32_t{at(s, i)} << 24 | uint32_t{at(s, i + 1)} << 16 | uint32_t{at(s, i + 2)} << 8 | uint32_t{at(s, i + 3)};
}

std::string hex8(uint32_t v) {
  char b[12];
  // "$" plus eight hex digits and the terminator need 10 bytes, which fits in 12.
  std::snprintf(b, sizeof b, "$%08X", v);
  return b;
}

}  // namespace

// The written-flag vectors are sized to their regions so the same offset indexes both a region and
// its flags.
FlashDeviceModel::FlashDeviceModel(Options options)
    : options_(options),
      flash_(kFlashSize),
      ramImage_(kFlashSize),
      internal_(kInternalSize),
      internalWritten_(kInternalSize),
      ramImageWritten_(kFlashSize),
      flashWritten_(kFlashSize),
      expectedRoutine_(SystemCodeStandInRoutine()) {}

// ---- Memory ----------------------------------------------------------------------------

uint8_t* FlashDeviceModel::cell(uint32_t address) {
  // The range tests rely on unsigned wraparound. For $2000F700, subtracting $30000000 wraps to
  // $F000F700, which is not below $80000, while subtracting $20000000 gives $F700, which is below
  // $10000, so the byte is internal. An address outside all regions gets a zero entry in other_ on
  // first touch.
  if (address < kFlashSize) return &flash_[address];
  if (address - kRamImage < kFlashSize) return &ramImage_[address - kRamImage];
  if (address - kInternal < kInternalSize) return &internal_[address - kInternal];
  return &other_[address];
}

// Uses the same mapping but never inserts, so sparse addresses that were never written read as 0.
uint8_t FlashDeviceModel::get(uint32_t address) const {
  if (address < kFlashSize) return flash_[address];
  if (address - kRamImage < kFlashSize) return ramImage_[address - kRamImage];
  if (address - kInternal < kInternalSize) return internal_[address - kInternal];
  auto it = other_.find(address);
  return it == other_.end() ? 0 : it->second;
}

// The caller holds m_. Each of the four bytes is mapped on its own, so a word may straddle two
// regions.
uint32_t FlashDeviceModel::be32Locked(uint32_t address) const {
  return uint32_t{get(address)} << 24 | uint32_t{get(address + 1)} << 16 | uint32_t{get(address + 2)} << 8 |
         uint32_t{get(address + 3)};
}

uint32_t FlashDeviceModel::be32At(uint32_t address) const {
  std::lock_guard<std::mutex> lock(m_);
  return be32Locked(address);
}

// The caller holds m_. It sets the written flag of whichever dense region each byte falls in;
// sparse bytes have no flag.
void FlashDeviceModel::writeLocked(uint32_t address, const std::string& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    *cell(a) = static_cast<uint8_t>(data[i]);
    if (a < kFlashSize) flashWritten_[a] = true;
    if (a - kRamImage < kFlashSize) ramImageWritten_[a - kRamImage] = true;
    if (a - kInternal < kInternalSize) internalWritten_[a - kInternal] = true;
  }
}

void FlashDeviceModel::setMemory(uint32_t address, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_);
  // No written flags are set here, so scripted contents never count as tool writes for written()
  // or for the vector-table check.
  for (size_t i = 0; i < bytes.size(); ++i) *cell(address + static_cast<uint32_t>(i)) = static_cast<uint8_t>(bytes[i]);
}

std::string FlashDeviceModel::memory(uint32_t address, size_t n) const {
  std::lock_guard<std::mutex> lock(m_);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(get(address + static_cast<uint32_t>(i)));
  return out;
}

// True as soon as one byte of the span has its flag set; sparse addresses never count.
bool FlashDeviceModel::written(uint32_t address, size_t n) const {
  std::lock_guard<std::mutex> lock(m_);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    if (a < kFlashSize && flashWritten_[a]) return true;
    if (a - kRamImage < kFlashSize && ramImageWritten_[a - kRamImage]) return true;
    if (a - kInternal < kInternalSize && internalWritten_[a - kInternal]) return true;
  }
  return false;
}

// ---- Scripting ----------------------------------------------------------------------------

void FlashDeviceModel::setProgramStatus(uint32_t status) {
  std::lock_guard<std::mutex> lock(m_);
  programStatus_ = status;
}

// With an empty list every $85 $30 fails its routine check, and every $85 $32 is treated as a
// one-off run.
void FlashDeviceModel::setExpectedRoutine(std::vector<std::pair<uint32_t, std::string>> records) {
  std::lock_guard<std::mutex> lock(m_);
  expectedRoutine_ = std::move(records);
}

void FlashDeviceModel::setBootLoader(bool on) {
  std::lock_guard<std::mutex> lock(m_);
  options_.bootLoader = on;
}

void FlashDeviceModel::violationLocked(std::string text) { violations_.push_back(std::move(text)); }

// ---- Commands -------------------------------------------------------------------------------

FlashDeviceModel::Signal FlashDeviceModel::readySignal() const {
  // For example, 114 gives EspReady and 113 gives EspCleared.
  return options_.firmwareVersion >= 114 ? Signal::EspReady : Signal::EspCleared;
}

FlashDeviceModel::Reaction FlashDeviceModel::command(const std::string& b) {
  Reaction r;
  // Checked before taking the lock because only the command bytes are read; anything else returns
  // handled == false.
  if (b.size() < 2 || at(b, 0) != 0x85) return r;
  const uint8_t c1 = at(b, 1);
  std::lock_guard<std::mutex> lock(m_);
  const bool esp = options_.kind == Kind::Esp;
  // Memory read works for both kinds. The count is one byte, so at most 255 bytes come back, and
  // bytes after b[6] are ignored.
  if (c1 == 0x40 && b.size() >= 7) {
    r.handled = true;
    const uint32_t address = be32(b, 2);
    std::string data(at(b, 6), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(get(address + static_cast<uint32_t>(i)));
    r.answer = std::move(data);
    return r;
  }
  // Every ColdFire case returns, so ColdFire commands never reach the ESP switch.
  if (!esp) {
    switch (c1) {
      case 0x20: {
        r.handled = true;
        // A write too short to carry an address is still reported as handled; it is recorded as a
        // violation and writes nothing.
        if (b.size() < 6) {
          violationLocked("memory write without address: " + std::to_string(b.size()) + " bytes");
          return r;
        }
        // The oversized write is still carried out after the violation is recorded.
        if (b.size() >= kMaxCommand) violationLocked("memory write of " + std::to_string(b.size()) + " bytes");
        const uint32_t address = be32(b, 2);
        writeLocked(address, b.substr(6));
        // Only a write that starts exactly at the routine address updates this; a 30-byte command
        // records 24.
        if (address == kRoutineAddress) lastLoadAtRoutine_ = b.size() - 6;
        return r;
      }
      case 0x30:
        return programColdFireLocked(!options_.bootLoader);
      case 0x32: {
        // When the expected routine is in memory, $85 $32 programs without a restart even outside
        // the boot loader. Otherwise the run is logged with the length of the most recent load at
        // the routine address.
        bool routine = !expectedRoutine_.empty();
        for (const auto& [address, data] : expectedRoutine_) {
          for (size_t i = 0; i < data.size() && routine; ++i)
            routine = get(address + static_cast<uint32_t>(i)) == static_cast<uint8_t>(data[i]);
          if (!routine) break;
        }
        if (routine) return programColdFireLocked(false);
        r.handled = true;
        runs_.push_back(lastLoadAtRoutine_);
        return r;
      }
      default:
        return r;
    }
  }
  switch (c1) {
    case 0x26: {
      r.handled = true;
      if (b.size() < 6) {
        violationLocked("image write without offset");
        return r;
      }
      const uint32_t offset = be32(b, 2);
      const std::string data = b.substr(6);
      if (data.size() > kMaxImageBlock) violationLocked("image write of " + std::to_string(data.size()) + " bytes");
      // An out-of-order offset is recorded as a violation but still applied. With a 128-byte
      // buffer, 16 bytes at offset 256 grow it to 272, leaving 128..255 zero.
      if (offset == 0) image_.clear();  // a new image begins
      if (offset != image_.size())
        violationLocked("image write at " + std::to_string(offset) + ", expected " + std::to_string(image_.size()));
      if (image_.size() < offset + data.size()) image_.resize(offset + data.size());
      image_.replace(offset, data.size(), data);
      return r;
    }
    case 0x27:
      r.handled = true;
      // Both flags end up true whatever the size check finds.
      enciphered_ = true;
      if (be32(b, 2) != image_.size())
        violationLocked("decipher " + std::to_string(be32(b, 2)) + " bytes of " + std::to_string(image_.size()));
      deciphered_ = true;
      r.signal = readySignal();
      return r;
    case 0x30: {
      r.handled = true;
      const uint32_t size = be32(b, 2);
      // A size larger than the buffer is a violation, and substr then copies only the buffer's
      // bytes.
      if (size != image_.size() || size == 0)
        violationLocked("program " + std::to_string(size) + " bytes of an image of " + std::to_string(image_.size()));
      programmed_ = image_.substr(0, size);
      r.signal = readySignal();
      return r;
    }
    case 0x32:
      r.handled = true;
      ++partitionSwitches_;
      // If nothing was programmed, the active image becomes empty.
      active_ = programmed_;
      r.restart = true;
      return r;
    case 0x31:
      r.handled = true;
      ++factorySwitches_;
      active_.clear();
      r.restart = true;
      return r;
    default:
      return r;
  }
}

// The caller holds m_. A Programming record is always appended, and restart follows restartAfter
// even when nothing was copied.
FlashDeviceModel::Reaction FlashDeviceModel::programColdFireLocked(bool restartAfter) {
  Reaction r;
  r.handled = true;
  Programming p;
  p.firstSource = be32Locked(kFirstSource);
  p.lastSource = be32Locked(kLastSource);
  p.destination = be32Locked(kDestination);
  // Once the first mismatch is reported, routineOk is false, so later mismatches in other records
  // add no more violations.
  p.routineOk = !expectedRoutine_.empty();
  for (const auto& [address, data] : expectedRoutine_) {
    for (size_t i = 0; i < data.size(); ++i) {
      const uint32_t a = address + static_cast<uint32_t>(i);
      if (get(a) != static_cast<uint8_t>(data[i])) {
        if (p.routineOk) violationLocked("routine byte at " + hex8(a) + " differs from the stand-in");
        p.routineOk = false;
        break;
      }
    }
  }
  // internalWritten_ is reset only by clearHistory, so any write into this span since then blocks
  // programming.
  for (uint32_t a = kInternal; a < kVectorTableEnd; ++a)
    if (internalWritten_[a - kInternal]) {
      violationLocked("vector table written at " + hex8(a));
      p.routineOk = false;
      break;
    }
  // Example: first $30001000, last $300010FF and destination $1000 pass; destination $2000 fails.
  // A first source below $30000000 wraps and fails the range test.
  const bool rangeOk = p.firstSource - kRamImage < kFlashSize && p.lastSource - kRamImage < kFlashSize &&
                       p.firstSource <= p.lastSource && p.destination == p.firstSource - kRamImage;
  // What the tool sends when no record of the file lay in range; what a
  // device does with it is its own affair: this one copies nothing.
  const bool nothingInRange =
      p.firstSource == 0xFFFFFFFFu && p.lastSource == kRamImage && p.destination == 0xFFFFFFFFu;
  if (!rangeOk && !nothingInRange)
    violationLocked("programming range " + hex8(p.firstSource) + ".." + hex8(p.lastSource) + " to " +
                    hex8(p.destination));
  if (p.routineOk && rangeOk) {
    // The copy is inclusive, and because destination equals first minus $30000000, the target
    // stays inside flash.
    for (uint32_t a = p.firstSource; a <= p.lastSource; ++a) {
      flash_[p.destination + (a - p.firstSource)] = ramImage_[a - kRamImage];
      flashWritten_[p.destination + (a - p.firstSource)] = true;
    }
    p.done = true;
  }
  // The no-record case still gets its status word. It is stored big-endian at $2000F614 through
  // writeLocked, so its flags are set, outside the vector table.
  if (p.routineOk && (rangeOk || nothingInRange)) {
    const uint32_t s = programStatus_;
    const std::string status{static_cast<char>(s >> 24), static_cast<char>(s >> 16), static_cast<char>(s >> 8),
                             static_cast<char>(s)};
    writeLocked(kStatusAddress, status);
  }
  programmings_.push_back(p);
  r.restart = restartAfter;
  return r;
}

void FlashDeviceModel::blockTransfer(uint32_t address, const std::string& data, bool enciphered) {
  std::lock_guard<std::mutex> lock(m_);
  // A nonzero address is recorded as a violation, but the data still replaces the buffer. BLK
  // clears both cipher flags, while BLO sets both.
  if (address != 0) violationLocked("block transfer to address " + std::to_string(address));
  image_ = data;
  enciphered_ = enciphered;
  deciphered_ = enciphered;
}

// ---- Inspection -------------------------------------------------------------------------------

std::vector<FlashDeviceModel::Programming> FlashDeviceModel::programmings() const {
  // Inspectors return copies, so tests can read them while other threads keep feeding commands.
  std::lock_guard<std::mutex> lock(m_);
  return programmings_;
}

std::vector<size_t> FlashDeviceModel::runs() const {
  std::lock_guard<std::mutex> lock(m_);
  return runs_;
}

std::string FlashDeviceModel::image() const {
  std::lock_guard<std::mutex> lock(m_);
  return image_;
}

std::string FlashDeviceModel::programmedImage() const {
  std::lock_guard<std::mutex> lock(m_);
  return programmed_;
}

std::string FlashDeviceModel::activeImage() const {
  std::lock_guard<std::mutex> lock(m_);
  return active_;
}

bool FlashDeviceModel::enciphered() const {
  std::lock_guard<std::mutex> lock(m_);
  return enciphered_;
}

bool FlashDeviceModel::deciphered() const {
  std::lock_guard<std::mutex> lock(m_);
  return deciphered_;
}

int FlashDeviceModel::partitionSwitches() const {
  std::lock_guard<std::mutex> lock(m_);
  return partitionSwitches_;
}

int FlashDeviceModel::factorySwitches() const {
  std::lock_guard<std::mutex> lock(m_);
  return factorySwitches_;
}

std::vector<std::string> FlashDeviceModel::violations() const {
  std::lock_guard<std::mutex> lock(m_);
  return violations_;
}

// Memory, the flash and RAM-image written flags, the active image, the switch counters, the status
// word, the expected routine and the last load length all survive this call; only the internal-RAM
// flags are reset.
void FlashDeviceModel::clearHistory() {
  std::lock_guard<std::mutex> lock(m_);
  image_.clear();
  programmed_.clear();
  enciphered_ = deciphered_ = false;
  programmings_.clear();
  runs_.clear();
  violations_.clear();
  for (size_t i = 0; i < internalWritten_.size(); ++i) internalWritten_[i] = false;
}

}  // namespace testsupport
