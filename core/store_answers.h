#pragma once
// The answers of an ESP device to the commands of one device object, and
// which command each belongs to. An NVS frame names its key; a "q" or "v"
// tools answer names none (integer store answers of firmware below 109,
// text answers of every firmware, the answers to other tools commands, and
// below 109 the hard-feature answer too). Such an answer can only be placed
// by what the device's order proves, so the transports send the commands
// under this rule (the house guide has it as a table):
//
// - A command whose answer may name no key (a store read of an integer or a
//   text, a tools command, the hard-feature request below firmware 109) is
//   "gated": at most one is on its way at a time, and right after it the
//   transport sends the version command $01 (the marker). The device answers
//   in order, so every answer of the gated command comes before the version
//   report that answers the marker: the answers between the command and that
//   report are the command's (its "window"). None: its answer was lost. Two
//   alike: the device gave it twice. Two that differ: the read fails.
// - Every command that makes the device send a version report ($01, $80,
//   $81, the start command $BE, and for a network device its connect) is
//   counted; the window closes when every report owed has come. A gated
//   command goes only while none is owed, so no answer of an earlier command
//   can still come into its window.
// - A new session (an open) owes what the device still sends of the last
//   one: until the first version report nothing that names no key is taken.
// - Below firmware 109 the hard-feature answer is a "q" frame like any store
//   answer, and it may come late and out of the device's order. While it is
//   owed (asked, and not yet come in this session) no gated command goes; a
//   "q" frame that comes meanwhile, outside any window, is its answer. The
//   next session asks again.
// - A store read also waits while the hard-feature request is outstanding
//   at any firmware (its answer diverts store answers from the tools ring).
// - A store write or erase makes what the device said of the key before it
//   stale: held, or still in the open window.
//
// An answer that names no key and comes outside a window is no command's:
// it is dropped (and a marker goes ahead of the next gated command). The
// transports write a tools answer into the tools ring only when it belongs
// to the window's command, so a library caller reading the ring meets no
// answer of another command either.
//
// Threads: the transports call from their sender and reader threads, the
// engine takes answers on its own; every member may be called from any
// thread (one leaf lock, no log line written under it).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frames/esp_frame.h"

class TStoreAnswers {
 public:
  // Answers nobody takes (a device used by the library's callers) are kept
  // up to this many; the oldest go first.
  static constexpr size_t kMaxHeld = 64;
  // A version report owed this long without one coming is logged (once):
  // the gated commands wait for it. It is never taken as lost (one that came
  // after all would close a later window before that window's answer); a
  // new session forgets it.
  static constexpr uint32_t kVersionReportMs = 5000;
  // The marker: the version command.
  static const std::string kMarker;

  // Who sends a command: the device's caller, the transport's own
  // hard-feature request, or the transport's marker.
  enum class Sender { Caller, HardFeatureRequest, Marker };
  // Send: the command goes now (told as sent: written keys go stale, a
  // report it makes is owed). SendThenMarker: it goes now and opens its
  // window; the marker must follow it at once (Claim(kMarker, Marker)).
  // Hold: not yet; ask again when something changed (WaitForChange).
  // MarkerFirst: a marker must go first (Claim(kMarker, Marker)); then ask
  // again.
  enum class Gate { Send, SendThenMarker, Hold, MarkerFirst };
  // A caller's command whose answer may name no key (a store read of an
  // integer or a text, a tools command): it is gated.
  static bool MayAnswerWithoutKey(const std::string& command);
  // A command the device answers with a version report (the version
  // commands and the start command): counted when claimed.
  static bool MakesVersionReport(const std::string& command);
  // oldFirmware: the device's firmware is below 109 or not known yet;
  // hardFeatureOutstanding: the request waits for its answer (its flag).
  // staleRead: a store read whose key a write queued after it changes (its
  // answer is no answer to a read after the write).
  Gate Claim(const std::string& command, Sender sender, bool oldFirmware, bool hardFeatureOutstanding,
             bool staleRead = false);
  // A store write or erase is queued to go after what is queued before it:
  // what the device said of its key is no answer to a read after it, held
  // or in the open window (the transport marks the reads queued ahead of it
  // itself, ReadOfWrittenKey).
  void WriteQueued(const std::string& command);
  static bool ReadOfWrittenKey(const std::string& read, const std::string& write);
  // A claimed command was not written (a write failed, the device refused
  // it): it is owed nothing and opened no window.
  void NotSent(const std::string& command, Sender sender);

  // Where its lines go: logId, each line beginning with who + ": ".
  void SetLog(int logId, const std::string& who);

  // What an answer was taken for. HardFeature: the hard-feature request's
  // answer (the transport takes the word); Window: the first answer of the
  // window's command (a tools answer: into the tools ring); Stale: the
  // answer to a read whose key was written since (into the tools ring, not
  // kept); the rest are dropped (and logged).
  enum class Verdict { HardFeature, Window, Repeat, Stale, OutOfStep, NotOwed };
  // A "q" or "v" tools answer (isQ: a "q" frame), or an NVS frame's answer
  // (keyed: id and index given).
  Verdict Unkeyed(const std::string& payload, bool isQ);
  Verdict Keyed(uint8_t id, uint8_t index, const std::string& payload);
  // What a version report closed.
  struct Closed {
    bool window = false;              // a window closed
    bool hardFeatureUnanswered = false;  // the hard-feature request's, with no answer in it
  };
  Closed VersionReport();

  // The hard-feature request's answer came by another way (an NVS i/5
  // frame outside its window, or the report of Opt7019): it is owed no more.
  void HardFeatureAnswered();
  // Below firmware 109 the request's answer is owed (asked in this session
  // and not yet come).
  bool HardFeatureOwed() const;

  // No answer held is wanted any more, nor one still to come to a read sent
  // before.
  void Clear();
  // A new session with the device (an open): nothing held of the last, and
  // no window. versionsOwed: the reports the open itself makes the device
  // send (a network device sends one when its data connection is made).
  // The version reports the last session still owes are owed still (they
  // come before this session's), unless the device was told to restart
  // ($85 $50, $51, $31, $32) or LinkLost was called since.
  void Reset(int versionsOwed = 0);
  // The link to the device was lost (not closed by the program): what the
  // device still owed on it will not come.
  void LinkLost();
  // The answer to the read of id/index, taken; answers held for other keys
  // ahead of it are dropped, each logged as a warning to logId: who + ":
  // answer for <id> <index> dropped (reading <id> <index>)". False, payload
  // empty, when none is here (yet).
  bool Take(uint8_t id, uint8_t index, std::string& payload, int logId, const std::string& who);
  size_t Count() const;

  // Waits up to ms (real time) for a change of what Claim would say.
  void WaitForChange(uint32_t ms);

  // For logs and tests.
  bool WindowOpen() const;
  int VersionsOwed() const;

 private:
  enum class Kind { StoreRead, HardFeature, Tools };
  struct Window {
    Kind kind;
    uint8_t id = 0, index = 0;
    bool stale = false;
    std::vector<std::string> answers;  // those naming no key, in order
    bool keyed = false;  // its own keyed answer came
    bool hardFeatureAnswered = false;
  };
  struct Held {
    uint8_t id, index;
    std::string payload;
  };
  // Log lines gathered under the lock (error?, text), written after it.
  using Lines = std::vector<std::pair<bool, std::string>>;
  void flush(Lines& lines) const;
  // Lock held: a report owed too long is taken as lost.
  void expire(Lines& lines);
  void hold(uint8_t id, uint8_t index, std::string payload);
  void markWritten(const std::string& command);  // lock held
  Closed closeWindow(Lines& lines);
  void changed();

  mutable std::mutex FLock;  // leaf
  int FLogId = 0;
  std::string FWho = "StoreAnswers";
  std::condition_variable FChanged;
  std::deque<Held> FHeld;
  std::optional<Window> FWindow;
  int FVersionsOwed = 0;
  uint32_t FVersionSince = 0;  // when the last report became owed
  bool FNeedMarker = false;    // something came that no command explains
  bool FOverdueLogged = false;
  bool FRestartSent = false;  // nothing owed comes any more (a restart, a lost link)
  bool FHardFeatureOwed = false;
  uint64_t FGeneration = 0;  // counts changes, for WaitForChange
};

// Where a transport delivers an ESP frame that may answer a command (a "q"
// or "v" tools answer, an NVS frame other than "b", a version report), by
// its form, the hard-feature request's flag (requested), the firmware
// (oldFirmware: below 109 or not known) and Opt7019, and, where answers is
// given, by which command it answers (the answers' verdict is taken here).
struct TEspAnswerRoute {
  bool handled = false;   // the frame is one of those above
  bool tools = false;     // a tools answer by its form
  bool toTools = false;   // its payload goes into the tools ring
  bool toReceive = false;  // the whole frame goes into the receive ring
  bool hardFeature = false;  // its payload carries the hard-feature word
  bool responseToRequest = false;  // a "q" answer to the request that goes to the receive ring
  bool hardFeatureUnanswered = false;  // a version report closed the request's window without its answer
};
TEspAnswerRoute RouteEspAnswer(const TESPFrame& frame, const std::string& payload, bool requested, bool oldFirmware,
                               bool opt7019, TStoreAnswers* answers);
// The frame is a version report (message $7001).
bool IsEspVersionReport(const TESPFrame& frame);
