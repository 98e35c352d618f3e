#pragma once
// What crosses a USB link to one of the maker's devices, as pure functions:
// the start, stop and tools commands, the length byte in front of every
// command, the rules the port thread applies to a command it sent, the hex
// of commands and tools answers for logs (secrets masked), the "Too Many
// Users" answer, and the cutting of an ESP byte stream into frames. Nothing
// here touches a port; every function is tested with byte tables.
//
// A "framed" command is what goes over the CDC port: one length byte, then the
// command; its command byte is framed[1].
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/frames/esp_frame.h"
#include "core/qx_types.h"
#include "core/log/redact.h"

// --- Commands -------------------------------------------------------------------

inline constexpr uint8_t kUsbCmdStart = 0xBE;  // start streaming (+ slot - 1)
inline constexpr uint8_t kUsbCmdTools = 0x85;  // extended command prefix

std::string UsbToolsStartCommand();        // $85 $10
std::string UsbEndOfDownloadCommand();     // $85 $11
std::string UsbStopCommand();              // $85 $60
std::string UsbResetCommand();             // $85 'P'
std::string UsbHardFeatureRequest();       // $85 'E' 'i' $05 (ESP hardware-feature word)
// $BE followed by Chr(userID - 1) for a requested slot 1..4, else $BE alone.
std::string UsbStreamStartCommand(uint8_t userID);
// The command a device object sends when its port opens; empty: none.
//   HID      tools $85 $10; streaming $01, none for a boot loader
//   CDC      ColdFire peer in tools mode $85 $10; otherwise UsbStreamStartCommand
//            (an ESP peer in tools mode gets $85 $10 afterwards, separately)
std::string UsbStartCommand(TQX_DeviceType devType, TQX_PeerType peer, bool contextTool, uint8_t userID,
                            bool bootLoader);
// The framed user switch for slot 1..4: $02 $85 Chr(slot + 39).
std::string UsbUserSwitchCommand(int slot);

// --- Resuming after a reopen --------------------------------------------------------

// What decides how a reopened device is asked to resume its stream.
struct TUsbResumeState {
  TQX_DeviceType devType = QX_CDC;
  TQX_PeerType peer = ptColdfire;
  bool reconnected = false;   // the previous reopen did not take
  uint32_t repeatAddr = 0;    // the device address to resume from; 0: none
  int firmware = 0;           // FirmwareVersionNumber
  uint8_t cfUserID = 255;     // the slot the device assigned
  uint8_t userID = 255;       // the slot asked for at open
  bool slave = false;         // not the owner of its port thread
  uint32_t receivedSec = 0;   // measurement seconds counted
  bool tools = false;
  bool bootLoader = false;
};
enum class TUsbResumeRule { Reconnected, RepeatAddress, EspSlave, Seconds, Tools, Start };
struct TUsbResume {
  TUsbResumeRule rule = TUsbResumeRule::Start;
  std::string command;  // unframed; empty: none
};
// The first rule that applies:
//   reconnected                         the start command (as "otherwise")
//   repeat address, ColdFire            $85 's' (firmware below 64), else by the
//                                       assigned slot 1..4 $85 't'/'u'/'v'/'w'
//                                       (other slots 't'), + the address BE32
//   repeat address, ESP owner           $04 's' + the address BE32
//   repeat address, ESP slave           none
//   seconds counted, not ESP            $85 'r' + the low byte of the seconds
//   tools mode                          $85 $10
//   otherwise                           CDC: $BE + Chr(slot - 1) for the assigned
//                                       slot 1..4, else for the asked slot 1..4,
//                                       else $BE; HID: $01, none for a boot loader
TUsbResume UsbResumeCommand(const TUsbResumeState& state);

// --- Framing ----------------------------------------------------------------------

// The longest command one length byte can announce.
inline constexpr size_t kUsbMaxCommandLength = 255;
// framed := Chr(length) + command. A command over 255 bytes is refused:
// false, errorText "CMD too long (" + length + ")".
bool UsbFrameCommand(const std::string& command, std::string& framed, std::string& errorText);

// --- Rules for a framed command that went out -----------------------------------

// The byte after the length byte; 0 for a framed command without one.
uint8_t UsbCommandByte(const std::string& framed);
// First byte $80 or above, but not $85 and not $BC..$BF: the device drops its
// buffered reports and the host must drop data until the device says so.
bool IsStreamCommandByte(uint8_t c);
// First byte $01, $80 or $81 (unframed command).
bool IsVersionCommand(const std::string& command);
// $85 $60 (stop) or $85 'P' (reset) right after the length byte.
bool UsbIsStopOrReset(const std::string& framed);
// $85 '0' or $85 'P': the device goes quiet afterwards on purpose.
bool UsbExpectsSilence(const std::string& framed);
// $85 't'..'w' (repeat from address for slot 1..4) or $85 $60: always sent
// after selecting the sender's slot.
bool UsbNeedsUserSwitch(const std::string& framed);
// $04 's' right after the length byte: the ESP resume command.
bool UsbIsEspResume(const std::string& framed);
// The command without its length byte is a tools command (IsToolsCommand).
bool UsbIsToolsCommand(const std::string& framed);

// The pause the port owner's delay window gets after a command went out.
struct TUsbCommandDelay {
  uint32_t ms = 0;             // 0: none
  const char* logText = "";    // the line the port thread logs
};
//   $85 '#', $85 'C', command byte $02 or $03   20 ms (FRAM access)
//   $85 '%'                                      30 ms (NVS access)
//   ESP peer: $04 's' 1000 ms (resume after a reopen: the device needs the
//   time to go back in its buffer), $85 '2' 50 ms (partition switch),
//   anything else 5 ms
TUsbCommandDelay UsbDelayAfterCommand(const std::string& framed, bool espPeer);

// --- Hex for logs ------------------------------------------------------------------
// Commands and tools answers are dumped through core/log/redact.h.

// Device strings (serial number, product, manufacturer) in log lines: control
// characters and DEL become "\xNN", so a device cannot break a log line.
std::string UsbLogText(const std::string& deviceText);

// --- ColdFire block payloads -------------------------------------------------

// The device's refusal of a user: 21 or 37 bytes, third byte $7F, fourth
// $FA, containing "Too Many". The 37-byte form carries the 16 connected-user
// bytes at positions 22..37.
bool IsTooManyUsersAnswer(const std::string& data);

// --- ESP frames ----------------------------------------------------------------------

// The hardware-feature word of a 'q' or NVS 'i'/5 answer: the first 4 payload
// bytes, least significant first. False when the payload is shorter.
bool EspHardFeatureWord(const TESPFrame& frame, uint32_t& word);
// An NVS frame of store key 1 ('i', index 1): the device password.
bool EspFrameIsSecret(const TESPFrame& frame);
// ESPFrameText / ESPFrameLine for the logs, with the values of a secret frame
// (EspFrameIsSecret, or secret given) masked.
std::string EspFrameLogText(const TESPFrame& frame, bool opt7019, bool secret);
std::string EspFrameLogLine(const TESPFrame& frame, bool secret);

// One step of cutting frames from the front of an ESP byte stream.
enum class TEspCutKind {
  NeedMore,       // `need` bytes are needed; wait for the next read
  SkipToMagic,    // the magic stands later: drop the `drop` bytes before it
  NoMagic,        // no magic: drop `drop` bytes (a possible magic start at the end is kept)
  BadHeader,      // a header that does not parse (ValueCount above 24): drop it (`drop`)
  DoubledHeader,  // reconnected and a second magic at offset 8: drop 8
  MagicInValues,  // reconnected and value `valueIndex` starts with the magic: drop `drop`
  Frame,          // `frame`, `size` bytes
};
struct TEspCut {
  TEspCutKind kind = TEspCutKind::NeedMore;
  size_t drop = 0;
  size_t need = 0;
  int valueIndex = 0;
  size_t size = 0;
  TESPFrame frame;
};
// data holds what was received and not yet used, oldest first. The two
// reconnected-only rules skip the doubled header and the frame that swallowed
// the start of the next one, which a device sends after a reopen.
TEspCut EspCutFrame(const std::string& data, bool reconnected);
