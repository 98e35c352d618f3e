#pragma once
// UsbEmulator: one of the maker's devices on a USB CDC port, for tests of
// everything that talks to a device over USB (transport, report reader,
// firmware engine, configuration, recovery, measurement sources). The code
// under test opens path() (a symlink into a pseudo-terminal, the stand-in for
// /dev/serial/by-id/...) and speaks to it as to a real device.
//
//   testsupport::UsbEmulator dev({.personality = UsbEmulator::Personality::ColdFire});
//   auto usb = std::make_shared<TQX_UsbDevice>(logId, 0, nullptr, false, QX_CDC, dev.path(), vid, pid, "1A2B");
//   usb->OpenPort(err);                              // dev sees 01 BE
//   ASSERT_TRUE(dev.waitForCommand(std::string("\xBE", 1), 2000));
//   dev.sendReport(1, testsupport::LegacyReport(0x7016, ...));   // a report for slot 1
//   dev.unplug(); dev.plug();                        // the cable
//
// What it answers (commands arrive as length byte + command; commands() has
// them without the length byte, in order):
//
//   $BE [s]              start streaming for slot s + 1 (without s: the lowest
//                        free slot). ColdFire: a multi-user device refuses a
//                        fifth user with the "Too Many Users!" answer in a
//                        block of no user; ESP: with status frame 254. The ESP
//                        device sends its version frame first.
//   $85 $28..$2B         select slot 1..4 for the commands that follow
//   $85 $10              tools mode for the selected slot: no more stream data
//   $85 $11, $85 $60     end of download, stop: the slot stops and is free
//   $85 $50 ('P')        reset: every slot stops and the stream starts again
//                        at the buffer start (ColdFire: every slot's bank
//                        start; ESP: buffer pointer 0), so a repeat or resume
//                        asked for afterwards cannot go on from its address;
//                        unplugged and plugged again after
//                        Options::replugAfterResetMs (negative: not)
//   $85 $51, ESP $85 $31 restart as $85 $50 (after a configuration write; to
//   and $85 $32          the factory partition; into the new partition)
//   the cable            unplug() at any point (from a command handler: in
//                        the middle of a transfer): every slot stops;
//                        commands still in the device's buffer are recorded
//                        but not acted on, as after a restart; what it was
//                        sending, the answers to what it had taken, and the
//                        host's bytes still on their way are lost with the
//                        cable (never seen after the next plug, however late
//                        the emulator's thread runs); plug() brings it
//                        back. The device keeps its power and its stream
//                        (a resume or repeat goes on from the address asked)
//   power cut            cutPower(): as unplug(), and the device restarts
//                        with its stream, as after $85 $50 (below)
//   $01, $80, $81        version report (ColdFire: report $7001 in a block;
//                        ESP: a 'p' frame with code $7001; lost, doubled or
//                        late with setVersionReportFate, also $BE's)
//   stream command       (first byte >= $80 except $85, $BC..$BF): ColdFire:
//                        the slot's next block carries flag bit 0 (the device
//                        dropped its buffer), which the host waits for
//   $85 $20, $85 $40,    the device model (model(), flash_device_model.h):
//   $85 $30, ColdFire    memory writes and reads (a read is answered as a
//   $85 $32, ESP $85     tools answer; setMemory presets memory, zeros
//   $26/$27/$30/$31/$32  elsewhere), the programming routine and its flash,
//                        the ESP image buffer and its ready signal (status
//                        frame 253 or 255); a ColdFire application device
//                        restarts after $85 $30 as after $85 $50, a device
//                        in its boot loader (Options::bootLoader) does not
//   $85 $42 $01          connected users: 16 bytes, 4 per slot, a slot in
//                        use as a USB user (ColdFire 00 00 00 02 in a tools
//                        block; ESP 02 00 00 00 in a 'v' frame), a free one
//                        00 00 00 00
//   $85 $45 'i'/'s' k    ESP store read (setStoreInt / setStoreString), in
//                        the device's answer form (setStoreAnswerForms,
//                        esp_store.h; also what an entry not held reads
//                        as); key 5 ('i') is the hardware-feature word
//                        (setNextHardFeatureAnswer: the answer to the next
//                        key 5 read held back or never given)
//   $85 $45 'b' k        ESP block read (setStoreBlock; calibration 0, FHR
//                        slices 1-4): an NVS 'b' frame in the stream
//   $85 $25 'i'/'s'/'b'  ESP store write; $85 $24 erases the store
//   $85 's'/'t'..'w' + a ColdFire repeat from address a: streaming again, the
//                        first block carries flag bit 3 with PointerB = a +
//                        its byte count; after a restart the device no longer
//                        holds a and goes on from its bank start instead
//                        (PointerB = bank start + byte count)
//   $85 'r' s            ColdFire resume by seconds: streaming again
//   $04 's' + a          ESP resume: streaming again from buffer pointer a;
//                        after a restart as Options::espResumeAfterRestart
//                        says (from its own pointer, or not at all)
//   other tools commands no answer (a test that needs one scripts it)
//
// A test handler (setCommandHandler) sees every command first and may answer
// it itself; returning true skips the answer above.
//
// Stream data: every streaming slot (not in tools mode) gets, every
// Options::dataIntervalMs, a counter report ($7016) in a CDC block
// (ColdFire), or what Options::espStream says (ESP: below firmware 114 a
// measurement frame, from 114 on a counter frame; or heartbeats only); 0
// sends only what the test queues.
//
// Blocks: BufferSize Options::bufferSize, payload at offset 0, flag bit 5 on
// a multi-user device. Each slot's stream has a read address (bank + position,
// $100 at first, the bank start after a restart): a data block moves it on by
// its byte count. PointerA = the slot's bank + the read address's position
// after the block (+ Options::unsentBytes with a repeat address in every
// block), never 0 for a block that carries data, so a slot-1 block is never
// "no user". PointerB as Options::readPointer says: PointerA, or the read
// address with flag bit 3. ESP frames of all slots share one buffer-pointer
// sequence, as the device's do; the "too many users" status frame is one of
// them.
//
// Threads: the emulator answers on a thread of its own; every public member
// may be called from any thread. Everything goes out through that thread, in
// the order queued, each block or frame with one write.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/esp_store.h"
#include "tests/support/flash_device_model.h"
#include "tests/support/frame_builders.h"
#include "tests/support/pty_link.h"

namespace testsupport {

class UsbEmulator {
 public:
  enum class Personality { ColdFire, Esp };
  // ESP: what a streaming slot sends every Options::dataIntervalMs.
  //   ByFirmware  below firmware 114 a measurement frame (100 ms gate) whose
  //               FPGA ms stamp and 100 ms count the host makes its time
  //               stamps from (stamped at the interval's end above firmware
  //               110); from 114 on a "r" counter frame, the device's own
  //               time stamp
  //   Heartbeat   only "}" heartbeat frames: a device that measures nothing
  //               (no reference clock)
  enum class EspStream { ByFirmware, Heartbeat };

  struct Options {
    Personality personality = Personality::ColdFire;
    // ColdFire: four user slots and flag bit 5 on every block; otherwise one
    // slot. An ESP device always serves four.
    bool multiUser = false;
    // ColdFire: the number in the version text; ESP: major * 100 + minor.
    int firmwareVersion = 70;
    uint32_t serialNumber = 0x1A2B3C4D;
    // ESP: the hardware-feature word (store key 'i' 5).
    uint32_t hardFeature = 0x00001234;
    uint32_t bufferSize = 256;  // ColdFire block BufferSize (at most 1024)
    int dataIntervalMs = 100;   // counter reports while streaming; 0: none
    int replugAfterResetMs = 300;
    std::string linkName = "device";
    // ColdFire: the device runs its boot loader (stays after programming).
    bool bootLoader = false;
    // ColdFire: what PointerB of a block says.
    enum class ReadPointer {
      // PointerB = PointerA; flag bit 3 only on the first block after a
      // repeat command.
      AtWritePosition,
      // Flag bit 3 on every data block: PointerB is the read address after
      // the block (where a repeat goes on from), PointerA unsentBytes ahead.
      RepeatAddress,
    };
    ReadPointer readPointer = ReadPointer::AtWritePosition;
    uint32_t unsentBytes = 0x40;  // with ReadPointer::RepeatAddress
    // ESP: what a restarted device (power cut, reset) does with a resume
    // command ($04 's' + a) for a stream it no longer holds.
    enum class EspResumeAfterRestart {
      OwnPointer,  // streams again, from its own buffer pointer (0 after the restart)
      Ignored,     // sends nothing: the slot stays stopped
    };
    EspResumeAfterRestart espResumeAfterRestart = EspResumeAfterRestart::OwnPointer;
    EspStream espStream = EspStream::ByFirmware;
  };

  struct Command {
    std::string bytes;  // without the length byte
    int slot;           // the slot selected when it arrived (1..4)
    std::chrono::steady_clock::time_point at;
  };

  explicit UsbEmulator(Options options);
  UsbEmulator() : UsbEmulator(Options{}) {}
  ~UsbEmulator();
  UsbEmulator(const UsbEmulator&) = delete;
  UsbEmulator& operator=(const UsbEmulator&) = delete;

  const Options& options() const { return options_; }
  // What the code under test opens; stable across unplug/plug.
  const std::string& path() const { return link_.path(); }

  // ---- What arrived
  std::vector<Command> commands() const;
  // Every byte the host wrote, as it came (length bytes included).
  std::string received() const;
  void clearCommands();
  // Waits until a command equal to bytes (without length byte) has arrived
  // since the last clearCommands(); false on time-out.
  bool waitForCommand(const std::string& bytes, int timeoutMs) const;
  // Waits until at least n commands have arrived.
  bool waitForCommands(size_t n, int timeoutMs) const;
  // How many commands equal to bytes have arrived.
  int countCommand(const std::string& bytes) const;

  // ---- Scripting
  // Runs on the emulator's thread for every command, before the built-in
  // answer; true: handled, no built-in answer. It may call the send members.
  using CommandHandler = std::function<bool(UsbEmulator&, const Command&)>;
  void setCommandHandler(CommandHandler handler);
  // ColdFire: one block for slot 1..4 carrying the reports' legacy frames
  // (with the slot's pending flags). ESP: one frame per report is not
  // meaningful; use sendFrame.
  void sendReports(int slot, const std::vector<std::string>& reports);
  void sendReport(int slot, const std::string& report) { sendReports(slot, {report}); }
  // ColdFire: a tools block (flag bit 1) with data for the selected slot.
  // ESP: a 'v' frame with data as its payload.
  void sendToolsAnswer(const std::string& data);
  // ESP: frame for slot 1..4 with the next buffer pointer of the stream.
  void sendFrame(int slot, EspFrame frame);
  // Exactly these bytes (damaged blocks, split headers, garbage).
  void sendRaw(const std::string& bytes);
  // A block as built (its pointers and flags as given).
  void sendBlock(const CdcBlock& block) { sendRaw(block.bytes()); }

  // The memory image that $85 $40 reads.
  void setMemory(uint32_t address, const std::string& bytes);
  // The device's memory, flash, routine and ESP image (thread-safe).
  FlashDeviceModel& model() { return model_; }
  const FlashDeviceModel& model() const { return model_; }
  // ESP configuration store.
  void setStoreInt(uint8_t key, uint32_t value);
  void setStoreString(uint8_t key, const std::string& value);
  // A 128-byte block (key 0 the calibration, 1-4 the FHR slices).
  void setStoreBlock(uint8_t key, const std::string& value);
  uint32_t storeInt(uint8_t key) const;
  std::string storeString(uint8_t key) const;
  // ESP: how the next hard-feature request ($85 'E' 'i' $05) is answered:
  // at once, after the answer to the command that follows it, just before
  // the answer to the next store read, lateMs late, or never (esp_store.h).
  void setNextHardFeatureAnswer(EspStore::HardFeatureAnswer how, uint32_t lateMs = 0);
  // Sends a held-back answer now (nothing when none is held).
  void releaseHardFeatureAnswer();
  // ESP: the frames the store reads are answered with (esp_store.h).
  void setStoreAnswerForms(EspStore::AnswerForms forms);
  // ESP: what becomes of the answer to the next read of store entry id/key:
  // lost, doubled, held until the next session (esp_store.h; held, it and
  // the answers to the commands taken meanwhile come when the host's next
  // start command arrives, before the version report that answers it), or
  // sent lateMs late, the answers to the commands after it after it. A late
  // answer goes when its time comes, whether the host has the port open or
  // not: bytes sent while it has it closed are dropped by its next open,
  // which flushes the port's input, as a real device's are lost.
  void setNextAnswerFate(char id, uint8_t key, EspStore::Fate fate, uint32_t lateMs = 0);
  // ESP: what becomes of a version report (the answer to $01, $80, $81,
  // $BE) after `skip` more: lost, doubled (the copy right after it, or just
  // before the answer to the next store read) or lateMs late (esp_store.h).
  void setVersionReportFate(EspStore::Fate fate, uint32_t lateMs = 0, int skip = 0);
  // ESP: forgets the faults set for answers still to come; an answer held
  // late still goes.
  void clearFaults();

  // ---- State
  bool streaming(int slot) const;  // slot 1..4 started and not in tools mode
  bool slotInUse(int slot) const;  // started (streaming or tools mode)
  int restarts() const;             // restarts commanded so far
  // Bytes that reached the host so far: a port-cycle hook can hold the
  // host's reader until the device has sent, so its empty reads (which end
  // the port thread in real time) count only the device's own silences.
  uint64_t bytesSent() const;
  // Stops the periodic data of every slot (the device goes quiet) or resumes it.
  void setQuiet(bool quiet);

  // ---- The cable
  void unplug();
  void plug();
  // unplug(), and the device restarts: its stream starts again at the buffer
  // start, as after a reset. plug() brings it back.
  void cutPower();
  // Runs at every unplug and plug, also those of a restart, on the thread
  // that made it and under the emulator's lock: it may only hand the news on
  // (for example to tests/support/scripted_event_pump.h).
  void setCableHook(std::function<void(bool plugged)> hook);
  bool plugged() const { return link_.plugged(); }

 private:
  // A slot's session: the cable and a restart end it.
  struct Slot {
    bool inUse = false;
    bool tools = false;
    bool discardPending = false;          // ColdFire: next block flag bit 0
    bool repeatPending = false;           // ColdFire: next block flag bit 3
    uint32_t counter = 0;
    std::chrono::steady_clock::time_point nextData{};
  };
  // ColdFire: where a slot's stream stands in its buffer. It outlives the
  // cable; a restart starts it again at the bank start.
  struct Stream {
    uint32_t readAddress = 0;  // bank + position after the last data block
    bool held = true;          // a repeat can go back into what was sent
  };

  void run();
  void handleBytes(const std::string& bytes, uint64_t plugging);
  // The commands taken, in order, unless an answer is held until released.
  void actOnDeferred();
  void handleCommand(const Command& c);
  void builtInAnswer(const Command& c);
  void startSlot(const Command& c);
  void sendVersion(int slot);
  void sendStoreAnswer(uint8_t kind, uint8_t key);
  void periodicData();
  void resetAll();
  void restartLocked();  // m_ held
  void forgetStreamsLocked();  // m_ held
  // Streaming again for the slot after a start or resume command (m_ held).
  void streamLocked(Slot& s);
  // Locked helpers (m_ held).
  std::string blockLocked(int slot, const std::string& payload, uint32_t extraFlags, bool noUser);
  std::string espFrameLocked(int slot, EspFrame frame);
  // copies of frame, one after the other, in one write.
  std::string espFramesLocked(int slot, const EspFrame& frame, int copies);
  // A late answer whose time has come goes out.
  void sendLateAnswer();
  void queueLocked(std::string bytes);
  bool isEsp() const { return options_.personality == Personality::Esp; }
  int slotCount() const { return isEsp() || options_.multiUser ? 4 : 1; }

  const Options options_;
  PtyLink link_;
  FlashDeviceModel model_;

  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::vector<Command> commands_;
  std::deque<Command> deferred_;  // taken, not yet acted on
  std::string received_;
  std::string inbuf_;
  // What goes out, and the cable's plugging (PtyLink::pluggings) it belongs
  // to; 0: the one plugged when it is sent.
  struct Outgoing {
    std::string bytes;
    uint64_t plugging = 0;
  };
  std::deque<Outgoing> outgoing_;
  // The plugging a command came in on, while the emulator's thread acts on it.
  uint64_t actingIn_ = 0;
  std::thread::id runner_;  // the emulator's thread, once it runs
  CommandHandler handler_;
  Slot slots_[5];  // 1..4
  Stream streams_[5];  // 1..4
  int selected_ = 1;
  uint32_t espPtr_ = 0;
  bool espStreamHeld_ = true;  // false from a restart until a stream starts
  bool quiet_ = false;
  EspStore store_;
  std::chrono::steady_clock::time_point replugAt_{};
  bool replugPending_ = false;
  int restarts_ = 0;
  uint64_t bytesSent_ = 0;
  std::function<void(bool)> cableHook_;

  bool stop_ = false;
  std::thread thread_;
};

}  // namespace testsupport
