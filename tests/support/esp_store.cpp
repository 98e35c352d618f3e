/*
 * Keeps integer, text and 128-byte block entries under one-byte keys, answers read commands with
 * frames in a configurable form and applies write and erase commands. Faults can be set per entry
 * in fates_, for the version report in versionFate_ and for one exact read in nextHardFeature_;
 * each is used once and then cleared. copies and versionReportCopies say how many times an answer
 * goes out, while withholds and holdLate park a single answer in held_. takeDue, takeHeldBefore,
 * releasesAfter and letGo tell the caller when to send it, and takeHeld hands it over and empties
 * held_.
 */
#include "tests/support/esp_store.h"

#include <utility>

namespace testsupport {

namespace {
// Reads the byte as unsigned so comparisons with values such as 0x85 hold where char is signed.
uint8_t At(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }
const std::string kHardFeatureRead("\x85" "Ei\x05", 4);
constexpr size_t kBlockSize = 128;  // a calibration block or an FHR slice
}  // namespace

// Little-endian: 0x01020304 becomes the bytes 04 03 02 01.
std::string EspStoreIntegerBytes(uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>(v >> 24)};
}

// The two prefix bytes, then the kind character and the key.
std::string EspStoreReadCommand(char id, uint8_t key) {
  return std::string("\x85" "E", 2) + id + static_cast<char>(key);
}

uint32_t EspStore::getInt(uint8_t key) const {
  auto it = ints_.find(key);
  // A missing key gives 0 here, not the blank bytes a read answer carries.
  return it == ints_.end() ? 0 : it->second;
}

std::string EspStore::getString(uint8_t key) const {
  auto it = strings_.find(key);
  return it == strings_.end() ? std::string() : it->second;
}

std::optional<EspFrame> EspStore::read(const std::string& command, int firmwareVersion) const {
  // Too short or a different prefix: no answer at all.
  if (command.size() < 4 || At(command, 0) != 0x85 || At(command, 1) != 0x45) return std::nullopt;
  const uint8_t kind = At(command, 2), key = At(command, 3);
  // Unset entries read as 0xFF bytes or zero bytes, per unsetValues.
  const char blank = forms_.unsetValues == UnsetValue::Erased ? '\xFF' : '\0';
  if (kind == 'b') {
    auto it = blocks_.find(key);
    // Block reads are always NVS frames; a missing block reads as 128 blank bytes.
    return EspNvsFrame('b', key, it != blocks_.end() ? it->second : std::string(kBlockSize, blank));
  }
  if (kind != 'i' && kind != 's') return std::nullopt;
  std::string value;
  if (kind == 'i') {
    auto it = ints_.find(key);
    if (it == ints_.end()) {
      value.assign(4, blank);
    } else {
      const uint32_t v = it->second;
      value = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
               static_cast<char>(v >> 24)};
    }
  } else {
    // A missing text stays empty unless unsetTexts asks for a single NUL.
    auto it = strings_.find(key);
    if (it != strings_.end())
      value = it->second;
    else if (forms_.unsetTexts == UnsetText::EmptyText)
      value.assign(1, '\0');
  }
  AnswerForm form = kind == 'i' ? forms_.integers : forms_.texts;
  if (form == AnswerForm::ByFirmware)
    form = kind == 'i' && firmwareVersion >= 109 ? AnswerForm::Nvs : AnswerForm::ToolsText;
  // This one exact command gets an NVS frame from 109 on, whatever form is configured.
  if (command == kHardFeatureRead && firmwareVersion >= 109) form = AnswerForm::Nvs;
  switch (form) {
    case AnswerForm::Nvs:
      return EspNvsFrame(kind, key, value);
    case AnswerForm::ToolsRaw:
      return EspToolsRawFrame(value);
    // Covers ToolsText and any other form not named above.
    default:
      return EspToolsTextFrame(value);
  }
}

bool EspStore::write(const std::string& command) {
  // This two-byte command erases every entry but leaves fault settings and held answers.
  if (command.size() == 2 && At(command, 0) == 0x85 && At(command, 1) == 0x24) {
    ints_.clear();
    strings_.clear();
    blocks_.clear();
    return true;
  }
  // False only for a command of another shape; nothing is changed then.
  if (command.size() < 4 || At(command, 0) != 0x85 || At(command, 1) != 0x25) return false;
  const uint8_t kind = At(command, 2), key = At(command, 3);
  // An integer needs four value bytes, little-endian; a shorter one or an unknown kind is ignored
  // but still reported as applied.
  if (kind == 'i' && command.size() >= 8)
    ints_[key] = At(command, 4) | uint32_t{At(command, 5)} << 8 | uint32_t{At(command, 6)} << 16 |
                 uint32_t{At(command, 7)} << 24;
  else if (kind == 's')
    strings_[key] = command.substr(4);
  else if (kind == 'b')
    blocks_[key] = command.substr(4);
  return true;
}

namespace {
bool StoreEntryRead(const std::string& command) {
  return command.size() >= 4 && At(command, 0) == 0x85 && At(command, 1) == 0x45 &&
         (At(command, 2) == 'i' || At(command, 2) == 's');
}
}  // namespace

// Reads that are not entry reads, or have no fate, go out once; Lost and Doubled are used up by
// this call.
int EspStore::copies(const std::string& command) {
  if (!StoreEntryRead(command)) return 1;
  auto it = fates_.find({static_cast<char>(At(command, 2)), At(command, 3)});
  if (it == fates_.end()) return 1;
  const Fate fate = it->second.fate;
  // Left in fates_ so that withholds can hold the answer.
  if (fate == Fate::UntilNextStart || fate == Fate::Late) return 1;  // withholds() takes it
  fates_.erase(it);
  return fate == Fate::Lost ? 0 : fate == Fate::Doubled ? 2 : 1;
}

bool EspStore::holdLate(int slot, const EspFrame& answer, uint32_t lateMs) {
  // Only one answer is held at a time; a second is refused and false returned.
  if (held_) return false;
  held_ = Held{slot, answer, HardFeatureAnswer::Late, false, Clock::now() + std::chrono::milliseconds(lateMs)};
  return true;
}

bool EspStore::withholds(const std::string& command, const EspFrame& answer, int slot) {
  // Entry reads use per-entry fates; the one exact read uses nextHardFeature_.
  if (StoreEntryRead(command) && command != kHardFeatureRead) {
    auto it = fates_.find({static_cast<char>(At(command, 2)), At(command, 3)});
    if (it == fates_.end()) return false;
    const FateSet fate = it->second;
    if (fate.fate == Fate::Late) {
      fates_.erase(it);
      return holdLate(slot, answer, fate.lateMs);
    }
    // Lost and Doubled stay for copies.
    if (fate.fate != Fate::UntilNextStart) return false;
    fates_.erase(it);
    held_ = Held{slot, answer, HardFeatureAnswer::UntilNextStart};
    return true;
  }
  if (command != kHardFeatureRead || nextHardFeature_ == HardFeatureAnswer::AtOnce) return false;
  // One-shot: later reads of it are answered at once.
  const HardFeatureAnswer how = std::exchange(nextHardFeature_, HardFeatureAnswer::AtOnce);
  if (how == HardFeatureAnswer::Late) return holdLate(slot, answer, nextHardFeatureLateMs_);
  // Never withholds the answer without keeping it, so it is never sent.
  if (how != HardFeatureAnswer::Never) held_ = Held{slot, answer, how};
  return true;
}

int EspStore::versionReportCopies(const EspFrame& report, int slot) {
  if (!versionFate_) return 1;
  // The first versionSkip_ reports go out unchanged before the fate applies.
  if (versionSkip_ > 0) {
    --versionSkip_;
    return 1;
  }
  const FateSet fate = *std::exchange(versionFate_, std::nullopt);
  switch (fate.fate) {
    case Fate::Lost:
      return 0;
    case Fate::Doubled:
      return 2;
    case Fate::Late:
      // Held for later means none now; a refused hold sends it once.
      return holdLate(slot, report, fate.lateMs) ? 0 : 1;
    case Fate::DoubledBeforeNextRead:
      // While another answer is held, the copy comes right after it.
      if (held_) return 2;
      // Sent once now, with a copy held until just before the next other store read.
      held_ = Held{slot, report, HardFeatureAnswer::BeforeNextStoreRead};
      return 1;
    default:
      return 1;
  }
}

// Entries and an answer already held stay as they are.
void EspStore::clearFaults() {
  fates_.clear();
  versionFate_.reset();
  versionSkip_ = 0;
  nextHardFeature_ = HardFeatureAnswer::AtOnce;
}

std::optional<EspStore::Held> EspStore::takeDue(Clock::time_point now) {
  // Only Late holds become due by time.
  if (!held_ || held_->how != HardFeatureAnswer::Late || now < held_->due) return std::nullopt;
  return takeHeld();
}

std::optional<EspStore::Clock::time_point> EspStore::lateDue() const {
  if (!held_ || held_->how != HardFeatureAnswer::Late) return std::nullopt;
  return held_->due;
}

namespace {
bool OtherStoreRead(const std::string& command) {
  return command.size() >= 4 && At(command, 0) == 0x85 && At(command, 1) == 0x45 && command != kHardFeatureRead;
}
}  // namespace

std::optional<EspStore::Held> EspStore::takeHeldBefore(const std::string& command) {
  // Released just before a store read other than the exact one.
  if (!held_ || held_->how != HardFeatureAnswer::BeforeNextStoreRead || !OtherStoreRead(command)) return std::nullopt;
  return takeHeld();
}

bool EspStore::releasesAfter(const std::string& command) const {
  if (!held_) return false;
  // Once-released holds go out after a command only after letGo has marked them.
  if (held_->how == HardFeatureAnswer::AfterNextCommandOnceReleased) return held_->released;
  return held_->how == HardFeatureAnswer::AfterNextCommand ||
         (held_->how == HardFeatureAnswer::AfterNextStoreRead && OtherStoreRead(command));
}

bool EspStore::letGo() {
  // True when nothing waits for a release; the first call on such a hold marks it and returns
  // false.
  if (!held_ || held_->how != HardFeatureAnswer::AfterNextCommandOnceReleased) return true;
  held_->released = true;
  return false;
}

std::optional<EspStore::Held> EspStore::takeHeld() { return std::exchange(held_, std::nullopt); }

}  // namespace testsupport
