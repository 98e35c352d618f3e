#pragma once
// The configuration store of an emulated ESP device (integers, texts and
// 128-byte blocks by key), shared by the USB emulator and the network device:
//   $85 $25 'i' k v0..v3 / 's' k text   store write
//   $85 $25 'b' k + 128 bytes           block write (k 0: calibration, 1-4:
//                                       FHR slices)
//   $85 $24                             erase the whole store
//   $85 $45 'i'/'s' k                   store read, answered in the form the
//                                       device uses (AnswerForms)
//   $85 $45 'b' k                       block read: an NVS 'b' frame of index
//                                       k (a length byte and the block), which
//                                       goes with the stream, not as a tools
//                                       answer
// Other reads get no answer.
// Not locked: its owner holds its own lock around every call.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tests/support/frame_builders.h"

namespace testsupport {

// The 4 bytes of a store integer as the device gives them (least
// significant first).
std::string EspStoreIntegerBytes(uint32_t value);
// $85 'E' id key: the read of a store entry.
std::string EspStoreReadCommand(char id, uint8_t key);

class EspStore {
 public:
  void setInt(uint8_t key, uint32_t value) { ints_[key] = value; }
  void setString(uint8_t key, const std::string& value) { strings_[key] = value; }
  void setBlock(uint8_t key, const std::string& value) { blocks_[key] = value; }
  // What the store holds (0 or an empty text when it holds nothing).
  uint32_t getInt(uint8_t key) const;
  std::string getString(uint8_t key) const;

  // The frame a store read is answered with; the device chooses it.
  //   ByFirmware  integers: an NVS 'x' frame (id 'i', the key as its index)
  //               from firmware 109 on, a "q" tools answer below; texts: a
  //               "q" tools answer at every firmware
  //   ToolsText   a "q" tools answer (a length byte and the bytes)
  //   ToolsRaw    a "v" tools answer (the bytes, padded to whole values:
  //               fit for texts only, whose reader stops at the first $00)
  //   Nvs         an NVS 'x' frame with the read's id ('i', or 's' for a
  //               text) and its key as index
  // The hard-feature request (the read of integer 5) is answered as an NVS
  // frame from firmware 109 on whatever the integers' form: only that frame
  // answers it there.
  enum class AnswerForm { ByFirmware, ToolsText, ToolsRaw, Nvs };
  // What the read of an entry the store does not hold (never written, or
  // erased by $85 $24) gives, in the form above; the device chooses it.
  //   texts: EmptyText  one $00 byte (the form an empty text is written in)
  //          NoText     no bytes at all ("q" with length 0, an empty "v")
  //   integers and blocks: Zero    zero bytes
  //                        Erased  $FF bytes, as erased flash reads
  enum class UnsetText { EmptyText, NoText };
  enum class UnsetValue { Zero, Erased };
  struct AnswerForms {
    AnswerForm integers = AnswerForm::ByFirmware;
    AnswerForm texts = AnswerForm::ByFirmware;
    UnsetText unsetTexts = UnsetText::EmptyText;
    UnsetValue unsetValues = UnsetValue::Zero;
  };
  void setAnswerForms(AnswerForms forms) { forms_ = forms; }

  // The answer to a store read (command without its length byte); nothing
  // when the command is no store read.
  std::optional<EspFrame> read(const std::string& command, int firmwareVersion) const;
  // Applies a store write or erase; false when the command is neither.
  bool write(const std::string& command);

  // How the device answers the next hard-feature request ($85 'E' 'i' $05,
  // which is the store read of key 5 too), as a device that has just
  // restarted may: at once; held back until it has acted on the command after
  // it (or its owner lets it go); held back so long that the host has given
  // up on it, and sent when the next store read of another key comes, just
  // before that read's answer (the device answers in order, late), or just
  // after that read's answer; held until its owner lets it go (a test that
  // lets it go once the host has ended the request); or never. Later
  // requests are answered at once again. (The host may send commands of its
  // own while the request is on its way, so only a store read marks the
  // point after the request ended.)
  enum class HardFeatureAnswer {
    AtOnce,
    AfterNextCommand,
    BeforeNextStoreRead,
    AfterNextStoreRead,
    UntilReleased,
    Never,
    // (Also for store reads, see Fate) held, with every command after it,
    // until the host starts a new session with the device.
    UntilNextStart,
    // Just after the answer to the first command the device acts on once
    // its owner let the answer go (a test that lets it go once the host has
    // ended the request): late, and after another command's answer.
    AfterNextCommandOnceReleased,
    // (Also for store reads and version reports, see Fate) sent lateMs
    // after the device took the request; as it answers in order, it acts on
    // no later command until then, and their answers follow it. Its owner
    // sends it once takeDue() gives it, whether the host is there to read
    // it or not. (While another answer is held, it goes at once.)
    Late
  };
  void setNextHardFeatureAnswer(HardFeatureAnswer how, uint32_t lateMs = 0) {
    nextHardFeature_ = how;
    nextHardFeatureLateMs_ = lateMs;
  }

  // What becomes of the answer to the next read of a store entry (id 'i' or
  // 's', key), as a device or its link may do: sent once (Normal); never
  // sent (Lost); sent twice, each a frame of its own (Doubled: a device that
  // answered the command twice); or held, and every command after it with
  // it, until the host starts a new session (UntilNextStart: a device slow
  // over the read, whose answers come after the host's next start command
  // and before the version report that answers it); or sent lateMs after
  // the device took the read, and the answers to the commands after it
  // after it (Late: a device slow over one command, as
  // HardFeatureAnswer::Late). A doubled answer's copy comes right after it.
  // DoubledBeforeNextRead (version reports only): sent, and its copy just
  // before the answer to the next store read (a copy that comes after the
  // host sent that read, ahead of its answer).
  // Later reads are answered once again.
  enum class Fate { Normal, Lost, Doubled, UntilNextStart, Late, DoubledBeforeNextRead };
  void setNextAnswerFate(char id, uint8_t key, Fate fate, uint32_t lateMs = 0) { fates_[{id, key}] = {fate, lateMs}; }
  // What becomes of a version report the device sends (the answer to $01,
  // $80, $81 or a start command): the one after `skip` more reports goes
  // as Fate says (Lost, Doubled, Late or DoubledBeforeNextRead;
  // UntilNextStart is not a report's).
  // Later reports go once again.
  void setVersionReportFate(Fate fate, uint32_t lateMs = 0, int skip = 0) {
    versionFate_ = {fate, lateMs};
    versionSkip_ = skip;
  }
  // How many copies of the version report go now for user slot (0, 1 or
  // 2); a late one is held (0 now, takeDue() gives it). The fate set for it
  // is used up.
  int versionReportCopies(const EspFrame& report, int slot);
  // Forgets the faults set for answers still to come (store reads, version
  // reports, the hard-feature request); an answer held now still goes.
  void clearFaults();
  // How many frames answer the store read command now (0, 1 or 2); the
  // fate set for it is used up. A held answer is taken by withholds().
  int copies(const std::string& command);
  // An answer is held until the next session starts.
  bool heldUntilStart() const { return held_ && held_->how == HardFeatureAnswer::UntilNextStart; }
  // Whether the answer to command, for user slot, is held back or dropped
  // instead of sent now (true: the owner sends nothing).
  bool withholds(const std::string& command, const EspFrame& answer, int slot);
  using Clock = std::chrono::steady_clock;
  struct Held {
    int slot;
    EspFrame answer;
    HardFeatureAnswer how;
    bool released = false;
    Clock::time_point due{};  // Late: when it goes
  };
  // The owner lets the held answer go: true when it goes now (take it),
  // false when it waits for a command yet to come.
  bool letGo();
  // The user slot of the answer held (0: none is held).
  int heldSlot() const { return held_ ? held_->slot : 0; }
  // The held-back answer, taken (nothing when none is held).
  std::optional<Held> takeHeld();
  // An answer is held until its owner lets it go: the device acts on no
  // later command until then, as it answers in order.
  bool stalls() const {
    return held_ && (held_->how == HardFeatureAnswer::UntilReleased || held_->how == HardFeatureAnswer::UntilNextStart ||
                     held_->how == HardFeatureAnswer::Late);
  }
  // A device that restarts sends no answer it was late with.
  void forgetLate() {
    if (lateDue()) held_.reset();
  }
  // The late answer held, taken once its time has come (nothing before).
  std::optional<Held> takeDue(Clock::time_point now);
  // When the late answer held goes (nothing when none is held).
  std::optional<Clock::time_point> lateDue() const;
  // An answer for user slot is held that goes with the session it was
  // meant for (UntilNextStart, Late): a network device that loses the data
  // connection loses it, and the commands taken after it.
  bool heldForSession(int slot) const {
    return held_ && held_->slot == slot &&
           (held_->how == HardFeatureAnswer::UntilNextStart || held_->how == HardFeatureAnswer::Late);
  }
  // Whether a held answer goes once command has been acted on: any command
  // after its request, or a store read of another key.
  bool releasesAfter(const std::string& command) const;
  // The answer that goes out before the answer to command (taken): one held
  // for the next store read, when command is a store read of another key.
  std::optional<Held> takeHeldBefore(const std::string& command);

 private:
  std::map<uint8_t, uint32_t> ints_;
  std::map<uint8_t, std::string> strings_;
  std::map<uint8_t, std::string> blocks_;
  AnswerForms forms_;
  // Holds answer late by lateMs for slot; false (it goes at once) while
  // another answer is held.
  bool holdLate(int slot, const EspFrame& answer, uint32_t lateMs);

  struct FateSet {
    Fate fate = Fate::Normal;
    uint32_t lateMs = 0;
  };
  HardFeatureAnswer nextHardFeature_ = HardFeatureAnswer::AtOnce;
  uint32_t nextHardFeatureLateMs_ = 0;
  std::optional<Held> held_;
  std::map<std::pair<char, uint8_t>, FateSet> fates_;
  std::optional<FateSet> versionFate_;
  int versionSkip_ = 0;
};

}  // namespace testsupport
