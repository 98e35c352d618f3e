#pragma once
// The answers of an ESP device to the commands of one device object, and
// which command each belongs to. An NVS frame names its key; a "q" or "v"
// tools answer names none (integer store answers of firmware below 109,
// text answers of every firmware, the answers to other tools commands, and
// below 109 the hard-feature answer too). Such an answer can only be placed
// by what the device's order and the answer bound prove, so the transports
// send the commands under this rule (the house guide has it as a table,
// with the faults it holds under):
//
// - Every frame a command makes the device send comes within the answer
//   bound D after the command was written, or never. Nothing is owed longer:
//   a version report owed, an answer that may still come, the hard-feature
//   answer, each is forgotten D after its command.
// - A command whose answer may name no key (a store read of an integer or a
//   text, a tools command) is "gated": it goes only while no other one waits
//   for its answers, no version report is owed, no answer of an earlier one
//   may still come and (below 109) the hard-feature answer is not owed.
//   After it (and after the pause the device needs) the transport sends the
//   version command $01, the marker. The device answers in order, so the
//   answers between the command and the next version report are the
//   command's (its "window"). None: its answer was lost or is late. Two
//   alike: the device gave it twice. Two that differ: the read fails.
// - A window that closed without its one answer (lost, late, or closed
//   early by a version report nobody asked for, a restart's or a copy) keeps
//   the next gated command back until D after its command: by then its
//   answer has come and was dropped, or never will.
// - From firmware 109 an integer's answer names its key: once the device has
//   answered one integer read so, integer reads go without a window, side
//   by side; each keyed answer belongs to the oldest read of its key still
//   waiting.
// - Below firmware 109 (or while it is not known) the hard-feature answer is
//   a "q" frame like any store answer, and it may come anywhere among the
//   other answers (over the network the request goes on a connection of its
//   own). While it is owed no gated command goes, and a "q" frame outside
//   any window is its answer. From 109 it is the NVS frame of integer 5: a
//   read of that key waits while the request does.
// - A store write or erase makes what the device said of the key before it
//   stale: held, in the open window, or still to come to a read sent before.
// - A new session (an open) drops what is held; what the last session still
//   owes is owed until its bound has passed (a USB open drops what the
//   device sent meanwhile), unless the device restarted or the link was lost.
//
// An answer that names no key and comes outside a window is no command's:
// it is dropped (and when nothing explains it, a marker goes ahead of the
// next gated command). The transports write a tools answer into the tools
// ring only when it belongs to the window's command, so a library caller
// reading the ring meets no answer of another command either.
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
  // A version report owed this long without one coming is logged (once).
  static constexpr uint32_t kVersionReportMs = 5000;
  // D: every frame a command makes the device send comes within this long
  // after the command was written, or never. Above every time-out a caller
  // waits for an answer (a store read's 5 s, a status read's 10 s), so an
  // answer the caller gave up on is still placed; a read works again at most
  // this long after the fault.
  static constexpr uint32_t kDefaultAnswerBoundMs = 11000;
  // What comes within D is taken by the transport's reader a moment later
  // (a loaded machine): a command counts as answered or lost this much
  // after D.
  static constexpr uint32_t kReaderLagMs = 1000;
  // The marker: the version command.
  static const std::string kMarker;

  // Who sends a command: the device's caller, the transport's own
  // hard-feature request, or the transport's marker.
  enum class Sender { Caller, HardFeatureRequest, Marker };
  // Send: the command goes now (told as sent: written keys go stale, a
  // report it makes is owed). SendThenMarker: it goes now and opens its
  // window; the marker must follow it (Claim(kMarker, Marker)) once the
  // pause the device needs after the command has passed, before any other
  // command of this object. Hold: not yet; ask again when something changed
  // (WaitForChange) or a little later (bounds run out). MarkerFirst: a
  // marker must go first (Claim(kMarker, Marker)); then ask again.
  enum class Gate { Send, SendThenMarker, Hold, MarkerFirst };
  // A caller's command whose answer may name no key (a store read of an
  // integer or a text, a tools command): it may be gated.
  static bool MayAnswerWithoutKey(const std::string& command);
  // A command the device answers with a version report (the version
  // commands and the start command): counted when claimed.
  static bool MakesVersionReport(const std::string& command);
  // oldFirmware: the device's firmware is below 109 or not known yet (only
  // the caller's commands whose answers may name no key, and the
  // hard-feature request, are claimed with it);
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
  // D (tests shorten it).
  void SetAnswerBoundMs(uint32_t ms);
  uint32_t AnswerBoundMs() const;

  // What an answer was taken for. HardFeature: the hard-feature request's
  // answer (the transport takes the word); Window: the first answer of the
  // window's command, or a keyed read's answer (a tools answer: into the
  // tools ring); Stale: the answer to a read whose key was written since
  // (into the tools ring, not kept); the rest are dropped (and logged).
  enum class Verdict { HardFeature, Window, Repeat, Stale, OutOfStep, NotOwed };
  // A "q" or "v" tools answer (isQ: a "q" frame), or an NVS frame's answer
  // (keyed: id and index given).
  // oldFirmware: below 109 or not known (a "q" may be the hard-feature
  // answer).
  Verdict Unkeyed(const std::string& payload, bool isQ, bool oldFirmware = true);
  Verdict Keyed(uint8_t id, uint8_t index, const std::string& payload);
  // What a version report closed.
  struct Closed {
    bool window = false;  // a window closed
  };
  Closed VersionReport();

  // The hard-feature request's answer came by another way (the report of
  // Opt7019): it is owed no more.
  void HardFeatureAnswered();
  // Below firmware 109 the request's answer is owed (asked, not yet come,
  // and its bound not passed).
  bool HardFeatureOwed() const;

  // No answer held is wanted any more, nor one still to come to a read sent
  // before.
  void Clear();
  // A new session with the device (an open): nothing held of the last, and
  // no window. versionsOwed: the reports the open itself makes the device
  // send (a network device sends one when its data connection is made).
  // What the last session still owes is owed until its bound has passed,
  // unless the device was told to restart ($85 $50, $51, $31, $32) or
  // LinkLost was called since.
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
  enum class Kind { StoreRead, Tools };
  enum class MarkerState { Due, Sent, Failed };
  struct Window {
    Kind kind;
    uint8_t id = 0, index = 0;
    bool stale = false;
    bool newFirmware = false;  // from 109: an integer's answer tells the device's form
    uint32_t sentAt = 0;
    MarkerState marker = MarkerState::Due;
    std::vector<std::string> answers;  // those naming no key, in order
    bool keyed = false;  // its own keyed answer came
  };
  // A read whose answer names its key, still waiting for it.
  struct KeyedRead {
    uint8_t id, index;
    uint32_t sentAt;
    bool stale;  // written or cleared since, or sent in an earlier session
  };
  struct Held {
    uint8_t id, index;
    std::string payload;
  };
  // How the device answers an integer read from firmware 109 on.
  enum class IntegerForm { Unknown, Keyed, Unkeyed };
  // Log lines gathered under the lock (error?, text), written after it.
  using Lines = std::vector<std::pair<bool, std::string>>;
  void flush(Lines& lines) const;
  // Lock held: what is owed longer than D is forgotten; an overdue report
  // is logged.
  void expire(Lines& lines);
  bool passed(uint32_t since) const;  // D and the reader's lag have passed since (lock held)
  void holdUnkeyedUntilBound(uint32_t sentAt);
  void hold(uint8_t id, uint8_t index, std::string payload);
  void markWritten(const std::string& command);  // lock held
  // A request's answer from before the word was written may still come: a
  // read of key 5 would take it for its own (lock held).
  bool staleWordMayCome() const;
  Gate claimGated(Kind kind, const std::string& command, bool oldFirmware, bool staleRead, Lines& lines);
  Closed closeWindow(Lines& lines);
  // The firmware is known to answer the hard-feature request with its key.
  void firmwareKnownNew(bool oldFirmware);
  void changed();

  mutable std::mutex FLock;  // leaf
  int FLogId = 0;
  std::string FWho = "StoreAnswers";
  uint32_t FBoundMs = kDefaultAnswerBoundMs;
  std::condition_variable FChanged;
  std::deque<Held> FHeld;
  std::optional<Window> FWindow;
  std::deque<uint32_t> FReportsOwed;  // when each report-making command was written, oldest first
  std::deque<KeyedRead> FKeyedReads;
  bool FUnkeyedHold = false;  // an answer naming no key may still come ...
  uint32_t FUnkeyedSince = 0;  // ... of a command written then
  bool FHoldLogged = false;
  bool FNeedMarker = false;  // something came that no command explains
  // The hard-feature request went and the marker after it is still to be
  // claimed (over the network on another thread, after the request's
  // reply): no window opens before it, or its report would close that one.
  bool FHardFeatureMarkerDue = false;
  uint32_t FHardFeatureMarkerSince = 0;  // (never due longer than D)
  bool FOverdueLogged = false;
  bool FRestartSent = false;  // nothing owed comes any more (a restart, a lost link)
  // The hard-feature requests whose answers may still come (when each was
  // written, oldest first): below 109 a "q" frame, from 109 an NVS frame.
  std::deque<uint32_t> FHardFeatureOwed, FHardFeatureKeyed;
  // When the store's key 5 (the word) was last written or erased: a
  // request sent before answers with what it held then.
  bool FWordWritten = false;
  uint32_t FWordWrittenAt = 0;
  IntegerForm FIntegerForm = IntegerForm::Unknown;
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
};
TEspAnswerRoute RouteEspAnswer(const TESPFrame& frame, const std::string& payload, bool requested, bool oldFirmware,
                               bool opt7019, TStoreAnswers* answers);
// The frame is a version report (message $7001).
bool IsEspVersionReport(const TESPFrame& frame);
