#pragma once
// FlashDeviceModel: what a device does with the commands of a firmware
// update and of a configuration write, whatever link they came over. The USB
// emulator (usb_emulator.h) and the network device (fake_net_device.h) each
// hold one and feed it every command; tests inspect it through them.
//
// ColdFire memory (the addresses the tool writes and reads):
//   $00000000-$0007FFFF   flash (512 KiB; the configuration block at $7F000)
//   $30000000-$3007FFFF   the RAM image of the flash
//   $20000000-$2000FFFF   internal RAM: parameters at $2000F604/$608/$60C
//                         (BE32 as written), status word at $2000F614, the
//                         programming routine or a one-off routine at $2000F700
//   anything else         a sparse store (setMemory), zeros where never written
// Every byte is zero until written.
//
// ColdFire commands:
//   $85 $20 a3..a0 data   memory write. A command of 128 bytes or more is a
//                         violation (the device takes less).
//   $85 $40 a3..a0 n      memory read: answer() holds the n bytes
//   $85 $30               start programming: the routine at $2000F700 must
//                         equal the expected one (the SYSTEMCODE stand-in's
//                         records at $2000F700 and above, byte for byte), the
//                         exception vector table ($20000000-$200002FF) must
//                         never have been written, and the parameters must
//                         describe a range of the RAM image whose copy lands
//                         at the same flash address; otherwise a violation
//                         and nothing is programmed. Then the RAM image
//                         [first, last] is copied to flash from destination
//                         on, the status word is set (setProgramStatus,
//                         default 0) and an application device restarts
//                         (restart); a device in its boot loader stays. The
//                         parameters $FFFFFFFF, $30000000, $FFFFFFFF (no
//                         record of the file in range) are no violation:
//                         nothing is copied, the rest is as above.
//   $85 $32               run the code at $2000F700: the programming routine
//                         when it is loaded there (the configuration write of
//                         old firmware; no restart), otherwise a one-off
//                         routine, recorded in runs() with the length of the
//                         write that loaded it (24 for the timer routine).
// ESP commands:
//   $85 $26 o3..o0 data   image buffer write at offset o (data at most 128
//                         bytes; offsets in order, 0 begins a new image)
//   $85 $27 s3..s0        decipher the first s bytes; then the ready signal
//   $85 $30 s3..s0        program the first s bytes of the image buffer (s
//                         must be the buffer's size); then the ready signal
//   $85 $32               switch to the programmed partition; restart
//   $85 $31               back to the factory partition; restart
//   The ready signal is status frame 253 (report $7EFE) from firmware 114 on
//   and status frame 255 (buffer cleared) before.
// Network block transfer (blockTransfer): the bytes become the image buffer;
// the BLO form marks it enciphered (deciphered by the device itself).
//
// Thread-safe: every member may be called from any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class FlashDeviceModel {
 public:
  enum class Kind { ColdFire, Esp };
  enum class Signal { None, EspReady, EspCleared };

  struct Options {
    Kind kind = Kind::ColdFire;
    // ESP: major * 100 + minor (ColdFire: the version number).
    int firmwareVersion = 70;
    // ColdFire: the device runs its boot loader (no restart after programming).
    bool bootLoader = false;
  };

  // What the device does in answer to one command.
  struct Reaction {
    bool handled = false;               // the command is one of the model's
    std::optional<std::string> answer;  // a tools answer (memory read)
    Signal signal = Signal::None;       // ESP: the ready signal to send
    bool restart = false;               // the device restarts now
  };

  // One start of the programming routine.
  struct Programming {
    uint32_t firstSource = 0, lastSource = 0, destination = 0;
    bool routineOk = false;  // the loaded routine was the expected one
    bool done = false;       // flash was written
  };

  explicit FlashDeviceModel(Options options);
  FlashDeviceModel() : FlashDeviceModel(Options{}) {}
  FlashDeviceModel(const FlashDeviceModel&) = delete;
  FlashDeviceModel& operator=(const FlashDeviceModel&) = delete;

  // The device's reaction to one command (without the length byte).
  Reaction command(const std::string& bytes);
  // A network block transfer's data (BLK or BLO).
  void blockTransfer(uint32_t address, const std::string& data, bool enciphered);

  // ---- Scripting
  void setMemory(uint32_t address, const std::string& bytes);
  // The status word the routine leaves after programming (0: success).
  void setProgramStatus(uint32_t status);
  // The routine $85 $30 expects (address, bytes) pairs; default: the
  // SYSTEMCODE stand-in's records at $2000F700 and above.
  void setExpectedRoutine(std::vector<std::pair<uint32_t, std::string>> records);
  void setBootLoader(bool on);

  // ---- What the device holds
  std::string memory(uint32_t address, size_t n) const;
  std::string flash(uint32_t address, size_t n) const { return memory(address, n); }
  // Whether the tool wrote any byte of [address, address + n).
  bool written(uint32_t address, size_t n) const;
  uint32_t firstSource() const { return be32At(0x2000F604); }
  uint32_t lastSource() const { return be32At(0x2000F608); }
  uint32_t destination() const { return be32At(0x2000F60C); }
  std::vector<Programming> programmings() const;
  // Lengths of the one-off routines run with $85 $32.
  std::vector<size_t> runs() const;
  // ESP
  std::string image() const;            // the image buffer
  std::string programmedImage() const;  // what the last $85 $30 programmed
  std::string activeImage() const;      // what runs after the last switch
  bool enciphered() const;              // the image came marked enciphered
  bool deciphered() const;              // $85 $27 (or BLO) deciphered it
  int partitionSwitches() const;
  int factorySwitches() const;
  // Everything the device could not have taken; tests expect it empty.
  std::vector<std::string> violations() const;
  // Forgets the image buffer, programming records and violations (the
  // memory stays, as flash does).
  void clearHistory();

 private:
  uint8_t* cell(uint32_t address);  // under m_
  uint8_t get(uint32_t address) const;
  uint32_t be32At(uint32_t address) const;
  uint32_t be32Locked(uint32_t address) const;  // under m_
  void writeLocked(uint32_t address, const std::string& data);
  Reaction programColdFireLocked(bool restartAfter);
  void violationLocked(std::string text);
  Signal readySignal() const;

  Options options_;
  mutable std::mutex m_;
  std::vector<uint8_t> flash_, ramImage_, internal_;
  std::map<uint32_t, uint8_t> other_;
  std::vector<bool> internalWritten_, ramImageWritten_, flashWritten_;
  uint32_t programStatus_ = 0;
  std::vector<std::pair<uint32_t, std::string>> expectedRoutine_;
  size_t lastLoadAtRoutine_ = 0;
  std::vector<Programming> programmings_;
  std::vector<size_t> runs_;
  std::string image_, programmed_, active_;
  bool enciphered_ = false, deciphered_ = false;
  int partitionSwitches_ = 0, factorySwitches_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace testsupport
