#include "core/store_answers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/frames/cdc_block.h"
#include "core/log/log.h"
#include "core/qx_types.h"

const std::string TStoreAnswers::kMarker("\x01", 1);

namespace {

std::string KeyText(uint8_t id, uint8_t index) { return std::string(1, static_cast<char>(id)) + " " + std::to_string(index); }

uint8_t ByteAt(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// $85 'E' 'i'/'s' key: a store read of an integer or a text ('b' blocks are
// answered by NVS frames in the stream); $85 '%' id key ...: a store write;
// $85 $24: the store erased.
bool IsStoreEntryRead(const std::string& c) {
  return c.size() >= 4 && ByteAt(c, 0) == 0x85 && ByteAt(c, 1) == 0x45 && (ByteAt(c, 2) == 'i' || ByteAt(c, 2) == 's');
}
bool IsStoreWrite(const std::string& c) { return c.size() >= 4 && ByteAt(c, 0) == 0x85 && ByteAt(c, 1) == 0x25; }
bool IsStoreErase(const std::string& c) { return c.size() == 2 && ByteAt(c, 0) == 0x85 && ByteAt(c, 1) == 0x24; }
// The device restarts: nothing it still owes comes any more.
bool RestartsDevice(const std::string& c) {
  return c.size() == 2 && ByteAt(c, 0) == 0x85 &&
         (ByteAt(c, 1) == 0x50 || ByteAt(c, 1) == 0x51 || ByteAt(c, 1) == 0x31 || ByteAt(c, 1) == 0x32);
}

}  // namespace

bool TStoreAnswers::MakesVersionReport(const std::string& c) {
  if (c.empty()) return false;
  const uint8_t b = ByteAt(c, 0);
  return (c.size() == 1 && (b == 0x01 || b == 0x80 || b == 0x81)) || b == 0xBE;
}

bool TStoreAnswers::MayAnswerWithoutKey(const std::string& command) {
  return IsStoreEntryRead(command) || IsToolsCommand(command);
}

void TStoreAnswers::SetLog(int logId, const std::string& who) {
  std::lock_guard<std::mutex> lock(FLock);
  FLogId = logId;
  FWho = who;
}

void TStoreAnswers::SetAnswerBoundMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(FLock);
  FBoundMs = ms;
  changed();
}

uint32_t TStoreAnswers::AnswerBoundMs() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FBoundMs;
}

void TStoreAnswers::flush(Lines& lines) const {
  int id;
  std::string who;
  {
    std::lock_guard<std::mutex> lock(FLock);
    id = FLogId;
    who = FWho;
  }
  for (const auto& [error, text] : lines) error ? LogError(id, who + ": " + text) : Log(id, who + ": " + text);
  lines.clear();
}

void TStoreAnswers::changed() {
  ++FGeneration;
  FChanged.notify_all();
}

bool TStoreAnswers::passed(uint32_t since) const { return TicksSince(since) >= FBoundMs + kReaderLagMs; }

void TStoreAnswers::holdUnkeyedUntilBound(uint32_t sentAt) {
  // The later command's bound holds longer.
  if (!FUnkeyedHold) FHoldLogged = false;
  if (!FUnkeyedHold || TicksSince(sentAt) < TicksSince(FUnkeyedSince)) FUnkeyedSince = sentAt;
  FUnkeyedHold = true;
}

void TStoreAnswers::expire(Lines& lines) {
  const std::string bound = std::to_string(FBoundMs) + " ms";
  bool any = false;
  while (!FReportsOwed.empty() && passed(FReportsOwed.front())) {
    FReportsOwed.pop_front();
    lines.emplace_back(true, "no version report within " + bound + " -> it will not come any more");
    any = true;
  }
  if (!FReportsOwed.empty() && !FOverdueLogged && TicksSince(FReportsOwed.front()) >= kVersionReportMs) {
    FOverdueLogged = true;
    lines.emplace_back(true, "no version report within " + std::to_string(kVersionReportMs) + " ms (" +
                                 std::to_string(FReportsOwed.size()) +
                                 " owed) -> commands whose answers name no key wait for it");
  }
  while (!FKeyedReads.empty() && passed(FKeyedReads.front().sentAt)) {
    lines.emplace_back(true, "no answer to the read of " + KeyText(FKeyedReads.front().id, FKeyedReads.front().index) +
                                 " within " + bound);
    FKeyedReads.pop_front();
    any = true;
  }
  for (auto* owed : {&FHardFeatureOwed, &FHardFeatureKeyed})
    while (!owed->empty() && passed(owed->front())) {
      owed->pop_front();
      lines.emplace_back(true, "no hard-feature answer within " + bound + " -> it will not come any more");
      any = true;
    }
  if (FWindow && passed(FWindow->sentAt)) {
    // Neither its marker's report nor any other came: whatever its command
    // answered has come.
    lines.emplace_back(true, "no version report within " + bound + " of the command waiting for its answers");
    closeWindow(lines);
    any = true;
  }
  if (FUnkeyedHold && passed(FUnkeyedSince)) {
    FUnkeyedHold = false;
    any = true;
  }
  if (FHardFeatureMarkerDue && passed(FHardFeatureMarkerSince)) {
    FHardFeatureMarkerDue = false;  // it never went
    any = true;
  }
  if (any) changed();
}

void TStoreAnswers::hold(uint8_t id, uint8_t index, std::string payload) {
  if (FHeld.size() >= kMaxHeld) FHeld.pop_front();
  FHeld.push_back({id, index, std::move(payload)});
}

void TStoreAnswers::markWritten(const std::string& command) {
  if (!IsStoreWrite(command) && !IsStoreErase(command)) return;
  // What the device said of the key before the write is no answer to a read
  // after it, whether it is held or still to come.
  const bool all = IsStoreErase(command);
  const uint8_t id = all ? 0 : ByteAt(command, 2), index = all ? 0 : ByteAt(command, 3);
  auto ofKey = [&](uint8_t i, uint8_t k) { return all || (i == id && k == index); };
  FHeld.erase(std::remove_if(FHeld.begin(), FHeld.end(), [&](const Held& h) { return ofKey(h.id, h.index); }),
              FHeld.end());
  if (FWindow && FWindow->kind == Kind::StoreRead && ofKey(FWindow->id, FWindow->index)) FWindow->stale = true;
  for (auto& r : FKeyedReads)
    if (ofKey(r.id, r.index)) r.stale = true;
  if (ofKey(kEspNvsIdI, 5)) {
    FWordWritten = true;
    FWordWrittenAt = GetTicks();
  }
}

bool TStoreAnswers::staleWordMayCome() const {
  if (!FWordWritten) return false;
  auto before = [&](uint32_t sent) { return TicksSince(sent) >= TicksSince(FWordWrittenAt); };
  return std::any_of(FHardFeatureOwed.begin(), FHardFeatureOwed.end(), before) ||
         std::any_of(FHardFeatureKeyed.begin(), FHardFeatureKeyed.end(), before);
}

void TStoreAnswers::WriteQueued(const std::string& command) {
  std::lock_guard<std::mutex> lock(FLock);
  markWritten(command);
}

bool TStoreAnswers::ReadOfWrittenKey(const std::string& read, const std::string& write) {
  if (!IsStoreEntryRead(read)) return false;
  if (IsStoreErase(write)) return true;
  return IsStoreWrite(write) && ByteAt(read, 2) == ByteAt(write, 2) && ByteAt(read, 3) == ByteAt(write, 3);
}

TStoreAnswers::Gate TStoreAnswers::claimGated(Kind kind, const std::string& command, bool oldFirmware,
                                              bool staleRead, Lines& lines) {
  const bool readOfWord = kind == Kind::StoreRead && ByteAt(command, 2) == kEspNvsIdI && ByteAt(command, 3) == 5;
  if (FWindow) {
    // Only a window whose marker could not be sent needs another's; one
    // whose marker is on its way (written on another thread, or after the
    // device's pause) is closed by it.
    return FWindow->marker == MarkerState::Failed && FReportsOwed.empty() ? Gate::MarkerFirst : Gate::Hold;
  }
  if (!FReportsOwed.empty() || FHardFeatureMarkerDue) return Gate::Hold;
  if (FUnkeyedHold) {
    if (!FHoldLogged) {
      FHoldLogged = true;
      lines.emplace_back(false, "commands whose answers name no key wait until an earlier command's answer can no "
                                "longer come (" + std::to_string(FBoundMs + kReaderLagMs - std::min(FBoundMs + kReaderLagMs, TicksSince(FUnkeyedSince))) +
                                    " ms)");
    }
    return Gate::Hold;
  }
  if (!FHardFeatureOwed.empty() || (readOfWord && staleWordMayCome())) return Gate::Hold;
  if (FNeedMarker) return Gate::MarkerFirst;
  Window w;
  w.kind = kind;
  w.stale = staleRead;
  w.sentAt = GetTicks();
  if (kind == Kind::StoreRead) {
    w.id = ByteAt(command, 2);
    w.index = ByteAt(command, 3);
    w.newFirmware = !oldFirmware;
  }
  FWindow = std::move(w);
  changed();
  return Gate::SendThenMarker;
}

TStoreAnswers::Gate TStoreAnswers::Claim(const std::string& command, Sender sender, bool oldFirmware,
                                         bool /*hardFeatureOutstanding*/, bool staleRead) {
  Lines lines;
  Gate gate = Gate::Send;
  {
    std::lock_guard<std::mutex> lock(FLock);
    expire(lines);
    // Only a command whose answer the firmware decides is claimed with it
    // (a marker or a stream command is not).
    if (sender == Sender::HardFeatureRequest || (sender == Sender::Caller && MayAnswerWithoutKey(command)))
      firmwareKnownNew(oldFirmware);
    if (sender == Sender::HardFeatureRequest) {
      // It opens no window: over the network its answer comes in no order
      // with the others, and a device may give it late. Below 109 its "q"
      // answer is told from a store answer only while no window is open and
      // no store answer is on its way.
      if (!oldFirmware) {
        FHardFeatureKeyed.push_back(GetTicks());
      } else if (FWindow) {
        gate = Gate::Hold;
      } else {
        // While an earlier command's late answer may still come, a "q" is
        // neither's (see Unkeyed): the request goes all the same, so that
        // the reads wait for one bound only. A marker follows it: a device
        // that answers once it has a next command answers then, and what
        // the request's answer could be mixed with waits for its report.
        FHardFeatureOwed.push_back(GetTicks());
        FHardFeatureMarkerDue = true;
        FHardFeatureMarkerSince = GetTicks();
        gate = Gate::SendThenMarker;
      }
      if (gate != Gate::Hold) changed();
    } else if (sender == Sender::Caller && IsStoreEntryRead(command) && ByteAt(command, 2) == kEspNvsIdI &&
               !oldFirmware && FIntegerForm == IntegerForm::Keyed) {
      // Its answer names its key: no window, no marker. One read of a key at
      // a time: after a lost answer the next one's would be taken for it.
      const uint8_t id = ByteAt(command, 2), index = ByteAt(command, 3);
      const bool readOfWord = index == 5;
      if ((readOfWord && staleWordMayCome()) ||
          (FWindow && FWindow->kind == Kind::StoreRead && FWindow->id == id && FWindow->index == index) ||
          std::any_of(FKeyedReads.begin(), FKeyedReads.end(),
                      [&](const KeyedRead& r) { return r.id == id && r.index == index; })) {
        gate = Gate::Hold;
      } else {
        FKeyedReads.push_back({id, index, GetTicks(), staleRead});
        changed();
      }
    } else if (sender == Sender::Caller && (IsStoreEntryRead(command) || IsToolsCommand(command))) {
      gate = claimGated(IsStoreEntryRead(command) ? Kind::StoreRead : Kind::Tools, command, oldFirmware, staleRead,
                        lines);
    } else {
      if (sender == Sender::Marker || MakesVersionReport(command)) {
        if (FReportsOwed.empty()) FOverdueLogged = false;
        FReportsOwed.push_back(GetTicks());
        // Its report marks the order as a marker's does.
        FNeedMarker = false;
        if (sender == Sender::Marker && std::exchange(FHardFeatureMarkerDue, false)) {
          // The request's marker (no window opens while it is due).
        } else if (sender == Sender::Marker && FWindow) {
          FWindow->marker = MarkerState::Sent;
        }
        changed();
      }
      if (RestartsDevice(command)) FRestartSent = true;
      markWritten(command);
    }
  }
  flush(lines);
  return gate;
}

void TStoreAnswers::NotSent(const std::string& command, Sender sender) {
  std::lock_guard<std::mutex> lock(FLock);
  if (sender == Sender::Marker || (sender == Sender::Caller && MakesVersionReport(command))) {
    if (!FReportsOwed.empty()) FReportsOwed.pop_back();
    // A window still open has nothing left to close it.
    if (sender == Sender::Marker && FWindow) FWindow->marker = MarkerState::Failed;
  } else if (sender == Sender::HardFeatureRequest) {
    FHardFeatureMarkerDue = false;
    // The newest request, just claimed.
    auto* owed = FHardFeatureKeyed.empty() ||
                         (!FHardFeatureOwed.empty() && TicksSince(FHardFeatureOwed.back()) <= TicksSince(FHardFeatureKeyed.back()))
                     ? &FHardFeatureOwed
                     : &FHardFeatureKeyed;
    if (!owed->empty()) owed->pop_back();
  } else if (FWindow && FWindow->answers.empty() && !FWindow->keyed &&
             (IsStoreEntryRead(command) ? FWindow->kind == Kind::StoreRead && FWindow->id == ByteAt(command, 2) &&
                                              FWindow->index == ByteAt(command, 3)
                                        : FWindow->kind == Kind::Tools && IsToolsCommand(command))) {
    FWindow.reset();
  } else if (IsStoreEntryRead(command)) {
    for (auto it = FKeyedReads.rbegin(); it != FKeyedReads.rend(); ++it)
      if (it->id == ByteAt(command, 2) && it->index == ByteAt(command, 3)) {
        FKeyedReads.erase(std::next(it).base());
        break;
      }
  }
  changed();
}

void TStoreAnswers::firmwareKnownNew(bool oldFirmware) {
  if (oldFirmware || FHardFeatureOwed.empty()) return;
  FHardFeatureKeyed.insert(FHardFeatureKeyed.end(), FHardFeatureOwed.begin(), FHardFeatureOwed.end());
  std::sort(FHardFeatureKeyed.begin(), FHardFeatureKeyed.end(),
            [](uint32_t a, uint32_t b) { return TicksSince(a) > TicksSince(b); });
  FHardFeatureOwed.clear();
}

TStoreAnswers::Verdict TStoreAnswers::Unkeyed(const std::string& payload, bool isQ, bool oldFirmware) {
  Lines lines;
  Verdict v;
  {
    std::lock_guard<std::mutex> lock(FLock);
    expire(lines);
    firmwareKnownNew(oldFirmware);
    if (FWindow) {
      Window& w = *FWindow;
      w.answers.push_back(payload);
      // The device answers integer reads without their key (for good).
      if (w.newFirmware && w.kind == Kind::StoreRead && w.id == kEspNvsIdI) FIntegerForm = IntegerForm::Unkeyed;
      const std::string what = w.kind == Kind::StoreRead ? "the read of " + KeyText(w.id, w.index) : "a tools command";
      if (w.answers.size() > 1 || w.keyed) {
        lines.emplace_back(true, "answer dropped: a second answer while waiting for the answer to " + what);
        v = Verdict::Repeat;
      } else if (w.stale) {
        lines.emplace_back(false, "store answer to a read before a write or clear of its key dropped");
        v = Verdict::Stale;
      } else {
        v = Verdict::Window;
      }
    } else if (!FHardFeatureOwed.empty() && isQ && FUnkeyedHold) {
      lines.emplace_back(true, "answer dropped: it may be the hard-feature answer or an earlier command's late one");
      v = Verdict::OutOfStep;
    } else if (!FHardFeatureOwed.empty() && isQ) {
      // Nothing else that names no key can come meanwhile: no command whose
      // answer might is sent while this one is owed. The oldest request's.
      lines.emplace_back(false, "hard-feature answer after its window");
      FHardFeatureOwed.pop_front();
      v = Verdict::HardFeature;
    } else if (FUnkeyedHold) {
      lines.emplace_back(true, "answer dropped: it came after its command's window (a late answer)");
      v = Verdict::OutOfStep;
    } else if (!FReportsOwed.empty()) {
      lines.emplace_back(true, "answer dropped: it came before the version report owed (an earlier command's or "
                               "session's)");
      v = Verdict::OutOfStep;
    } else {
      lines.emplace_back(true, "answer dropped: no command is waiting for one");
      FNeedMarker = true;
      v = Verdict::NotOwed;
    }
    changed();
  }
  flush(lines);
  return v;
}

TStoreAnswers::Verdict TStoreAnswers::Keyed(uint8_t id, uint8_t index, const std::string& payload) {
  Lines lines;
  Verdict v;
  const bool word = id == kEspNvsIdI && index == 5;
  const std::string stale = "store answer to a read before a write or clear of its key dropped";
  {
    std::lock_guard<std::mutex> lock(FLock);
    expire(lines);
    const auto pending = std::find_if(FKeyedReads.begin(), FKeyedReads.end(),
                                      [&](const KeyedRead& r) { return r.id == id && r.index == index; });
    if (FWindow && FWindow->kind == Kind::StoreRead && FWindow->id == id && FWindow->index == index) {
      Window& w = *FWindow;
      // The device answers integer reads with their key; not told by key 5,
      // whose read is the hard-feature request too (answered so whatever
      // the device's form), nor by a device seen answering one without.
      if (w.newFirmware && id == kEspNvsIdI && index != 5 && w.answers.empty() &&
          FIntegerForm == IntegerForm::Unknown)
        FIntegerForm = IntegerForm::Keyed;
      if (w.keyed) {
        lines.emplace_back(true, "answer for " + KeyText(id, index) + " dropped: a second answer");
        v = Verdict::Repeat;
      } else {
        w.keyed = true;
        if (w.stale) {
          lines.emplace_back(false, stale);
          v = Verdict::Stale;
        } else {
          hold(id, index, payload);
          v = Verdict::Window;
        }
      }
    } else if (pending != FKeyedReads.end()) {
      // The read of the key still waiting (one at a time).
      const bool isStale = pending->stale;
      FKeyedReads.erase(pending);
      if (isStale) {
        lines.emplace_back(false, stale);
        v = Verdict::Stale;
      } else {
        hold(id, index, payload);
        v = Verdict::Window;
      }
    } else if (word && (!FHardFeatureKeyed.empty() || !FHardFeatureOwed.empty())) {
      // The oldest request's (one asked while the firmware was not known
      // too). A read of the key goes beside it only while both answers
      // carry the same value (no write since the request).
      (FHardFeatureKeyed.empty() ? FHardFeatureOwed : FHardFeatureKeyed).pop_front();
      v = Verdict::HardFeature;
    } else if (word) {
      // The store's key 5 is the word, whoever asked for it.
      v = Verdict::HardFeature;
    } else if (!FReportsOwed.empty() && !FWindow) {
      lines.emplace_back(true, "answer for " + KeyText(id, index) +
                                   " dropped: it came before the version report owed (an earlier command's or "
                                   "session's)");
      v = Verdict::OutOfStep;
    } else {
      lines.emplace_back(true, "answer for " + KeyText(id, index) + " dropped: no read of it is waiting");
      v = Verdict::NotOwed;
    }
    changed();
  }
  flush(lines);
  return v;
}

TStoreAnswers::Closed TStoreAnswers::closeWindow(Lines& lines) {
  Closed closed;
  closed.window = true;
  Window w = std::move(*FWindow);
  FWindow.reset();
  std::vector<std::string> distinct;
  for (const auto& a : w.answers)
    if (std::find(distinct.begin(), distinct.end(), a) == distinct.end()) distinct.push_back(a);
  // Its one answer came: nothing of it is still on its way.
  const bool answered = w.keyed ? distinct.empty() : distinct.size() == 1;
  if (w.kind == Kind::StoreRead && !w.keyed) {
    if (distinct.size() == 1 && !w.stale) {
      hold(w.id, w.index, std::move(distinct.front()));
    } else if (distinct.empty()) {
      lines.emplace_back(true, "no answer to the read of " + KeyText(w.id, w.index) + " before the version report");
    } else if (distinct.size() > 1) {
      lines.emplace_back(true, std::to_string(distinct.size()) + " different answers to the read of " +
                                   KeyText(w.id, w.index) + " -> none taken");
    }
  }
  if (!answered) holdUnkeyedUntilBound(w.sentAt);
  return closed;
}

TStoreAnswers::Closed TStoreAnswers::VersionReport() {
  Lines lines;
  Closed closed;
  {
    std::lock_guard<std::mutex> lock(FLock);
    expire(lines);
    if (!FReportsOwed.empty()) {
      FReportsOwed.pop_front();
      FOverdueLogged = false;
    }
    // Whichever report it is (the marker's, or one nobody asked for: a
    // restart's, a copy), nothing the window's command answers comes after
    // it but late, and a late answer holds the next window back.
    if (FWindow) closed = closeWindow(lines);
    changed();
  }
  flush(lines);
  return closed;
}

void TStoreAnswers::HardFeatureAnswered() {
  std::lock_guard<std::mutex> lock(FLock);
  // The oldest request's.
  if (!FHardFeatureOwed.empty())
    FHardFeatureOwed.pop_front();
  else if (!FHardFeatureKeyed.empty())
    FHardFeatureKeyed.pop_front();
  changed();
}

bool TStoreAnswers::HardFeatureOwed() const {
  std::lock_guard<std::mutex> lock(FLock);
  return std::any_of(FHardFeatureOwed.begin(), FHardFeatureOwed.end(), [&](uint32_t t) { return !passed(t); });
}

void TStoreAnswers::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FHeld.clear();
  if (FWindow && FWindow->kind == Kind::StoreRead) FWindow->stale = true;
  for (auto& r : FKeyedReads) r.stale = true;
  changed();
}

void TStoreAnswers::Reset(int versionsOwed) {
  Lines lines;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FRestartSent) expire(lines);
    FHeld.clear();  // also what the expiry above held
    if (FRestartSent) {
      // The device restarted, or the link to it was lost: nothing it owed
      // comes any more.
      FReportsOwed.clear();
      FKeyedReads.clear();
      FWindow.reset();
      FUnkeyedHold = false;
      FHardFeatureOwed.clear();
      FHardFeatureKeyed.clear();
      FHardFeatureMarkerDue = false;
      FIntegerForm = IntegerForm::Unknown;  // a restart may bring other firmware
    } else {
      // What the last session still owes may come until its bound has
      // passed; no read of this one takes it.
      if (FWindow) {
        const bool answered = FWindow->keyed || FWindow->answers.size() == 1;
        if (!answered) holdUnkeyedUntilBound(FWindow->sentAt);
        FWindow.reset();
      }
      for (auto& r : FKeyedReads) r.stale = true;
    }
    FRestartSent = false;
    for (int i = 0; i < versionsOwed; ++i) FReportsOwed.push_back(GetTicks());
    FOverdueLogged = false;
    // Until the session's first version report, what comes may be the last
    // session's.
    FNeedMarker = FReportsOwed.empty();
    changed();
  }
  flush(lines);
}

void TStoreAnswers::LinkLost() {
  std::lock_guard<std::mutex> lock(FLock);
  FRestartSent = true;
}

size_t TStoreAnswers::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FHeld.size();
}

bool TStoreAnswers::WindowOpen() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWindow.has_value();
}

int TStoreAnswers::VersionsOwed() const {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FReportsOwed.size());
}

void TStoreAnswers::WaitForChange(uint32_t ms) {
  std::unique_lock<std::mutex> lock(FLock);
  const uint64_t seen = FGeneration;
  FChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return FGeneration != seen; });
}

bool TStoreAnswers::Take(uint8_t id, uint8_t index, std::string& payload, int logId, const std::string& who) {
  payload.clear();
  std::vector<std::string> dropped;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    while (!FHeld.empty() && !found) {
      Held h = std::move(FHeld.front());
      FHeld.pop_front();
      if (h.id == id && h.index == index) {
        payload = std::move(h.payload);
        found = true;
      } else {
        dropped.push_back(KeyText(h.id, h.index));
      }
    }
  }
  // Logged outside the lock; the values are not shown (one may be the password).
  for (const auto& key : dropped)
    LogWarning(logId, who + ": answer for " + key + " dropped (reading " + KeyText(id, index) + ")");
  return found;
}

bool IsEspVersionReport(const TESPFrame& frame) {
  return IsMessageFrame(frame) && ESPFrameMessageCode(frame) == 0x7001;
}

TEspAnswerRoute RouteEspAnswer(const TESPFrame& f, const std::string& payload, bool requested, bool oldFirmware,
                               bool opt7019, TStoreAnswers* answers) {
  TEspAnswerRoute r;
  using Verdict = TStoreAnswers::Verdict;
  if (IsEspVersionReport(f)) {
    r.handled = true;
    r.toReceive = true;
    if (answers) answers->VersionReport();
    return r;
  }
  if (IsFrameQorV(f)) {
    r.handled = true;
    if (IsFrameQ(f) && requested && oldFirmware && opt7019) {
      // The request's answer as a report: the request stays outstanding.
      r.responseToRequest = true;
      r.toReceive = true;
      if (answers) answers->Unkeyed(payload, true, oldFirmware);
      return r;
    }
    r.tools = true;
    if (!answers) {
      if (IsFrameQ(f) && requested && oldFirmware)
        r.hardFeature = true;
      else
        r.toTools = true;
      return r;
    }
    const Verdict v = answers->Unkeyed(payload, IsFrameQ(f), oldFirmware);
    r.hardFeature = v == Verdict::HardFeature;
    r.toTools = v == Verdict::Window || v == Verdict::Stale;
    return r;
  }
  if (IsNVSFrame(f) && ESPFrameNVSId(f) != kEspNvsIdB) {
    r.handled = true;
    const bool i5 = IsNVSFrameI5(f);
    // The store's key 5 is the word, whoever asked for it.
    r.hardFeature = i5;
    const Verdict v = answers ? answers->Keyed(static_cast<uint8_t>(ESPFrameNVSId(f)),
                                               static_cast<uint8_t>(ESPFrameNVSIndexByte(f)), payload)
                              : Verdict::Window;
    if (requested && !(answers && (v == Verdict::Window || v == Verdict::Stale) && !i5)) {
      // While the request waits, an NVS frame is no tools answer.
      r.toReceive = !i5 || opt7019;
      return r;
    }
    r.tools = true;
    r.toTools = v == Verdict::Window || v == Verdict::Stale;
    return r;
  }
  return r;
}
