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

std::string CommandText(uint8_t kind, uint8_t id, uint8_t index) {
  switch (kind) {
    case 0: return "the read of " + KeyText(id, index);
    case 1: return "the hard-feature request";
    default: return "a tools command";
  }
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

void TStoreAnswers::expire(Lines& lines) {
  if (FVersionsOwed == 0 || FOverdueLogged || TicksSince(FVersionSince) < kVersionReportMs) return;
  // Never forgotten: a report taken for lost that comes after all would be
  // taken for a later command's, and close a window before its answer.
  FOverdueLogged = true;
  lines.emplace_back(true, "no version report within " + std::to_string(kVersionReportMs) + " ms (" +
                               std::to_string(FVersionsOwed) +
                               " owed) -> commands whose answers name no key wait for it");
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
  FHeld.erase(std::remove_if(FHeld.begin(), FHeld.end(),
                             [&](const Held& h) { return all || (h.id == id && h.index == index); }),
              FHeld.end());
  if (FWindow && FWindow->kind == Kind::StoreRead && (all || (FWindow->id == id && FWindow->index == index)))
    FWindow->stale = true;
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

TStoreAnswers::Gate TStoreAnswers::Claim(const std::string& command, Sender sender, bool oldFirmware,
                                         bool hardFeatureOutstanding, bool staleRead) {
  Lines lines;
  Gate gate = Gate::Send;
  {
    std::lock_guard<std::mutex> lock(FLock);
    expire(lines);
    std::optional<Kind> kind;
    if (sender == Sender::HardFeatureRequest) {
      // From 109 on its answer is an NVS frame, which names its key.
      if (oldFirmware) kind = Kind::HardFeature;
    } else if (sender == Sender::Caller) {
      if (IsStoreEntryRead(command))
        kind = Kind::StoreRead;
      else if (IsToolsCommand(command))
        kind = Kind::Tools;
    }
    if (kind) {
      if (FWindow || FVersionsOwed > 0 || FNeedMarker) {
        // An open window's own marker is still on its way (its command is
        // being written, on another thread): a marker sent now would close
        // that window and leave its own to close the next one. Only a window
        // whose marker was not sent needs another's.
        gate = FVersionsOwed == 0 && (!FWindow || FNeedMarker) ? Gate::MarkerFirst : Gate::Hold;
      } else if (*kind != Kind::HardFeature && FHardFeatureOwed && oldFirmware) {
        gate = Gate::Hold;
      } else if (*kind == Kind::StoreRead && hardFeatureOutstanding) {
        gate = Gate::Hold;
      } else {
        Window w;
        w.kind = *kind;
        w.stale = staleRead;
        if (*kind == Kind::StoreRead) {
          w.id = ByteAt(command, 2);
          w.index = ByteAt(command, 3);
        }
        if (*kind == Kind::HardFeature) FHardFeatureOwed = true;
        FWindow = std::move(w);
        gate = Gate::SendThenMarker;
        changed();
      }
    } else {
      if (sender == Sender::Marker || MakesVersionReport(command)) {
        if (FVersionsOwed++ == 0) FVersionSince = GetTicks();
        FNeedMarker = false;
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
    if (FVersionsOwed > 0) --FVersionsOwed;
    // A window still open has nothing left to close it.
    if (sender == Sender::Marker && FWindow) FNeedMarker = true;
  } else if (FWindow && FWindow->answers.empty() && !FWindow->keyed) {
    const bool itsWindow = sender == Sender::HardFeatureRequest ? FWindow->kind == Kind::HardFeature
                           : IsStoreEntryRead(command)
                               ? FWindow->kind == Kind::StoreRead && FWindow->id == ByteAt(command, 2) &&
                                     FWindow->index == ByteAt(command, 3)
                               : FWindow->kind == Kind::Tools && IsToolsCommand(command);
    if (itsWindow) {
      if (FWindow->kind == Kind::HardFeature) FHardFeatureOwed = false;
      FWindow.reset();
    }
  }
  changed();
}

TStoreAnswers::Verdict TStoreAnswers::Unkeyed(const std::string& payload, bool isQ) {
  Lines lines;
  Verdict v;
  {
    std::lock_guard<std::mutex> lock(FLock);
    expire(lines);
    if (FWindow) {
      Window& w = *FWindow;
      w.answers.push_back(payload);
      const std::string what = CommandText(static_cast<uint8_t>(w.kind), w.id, w.index);
      if (w.kind == Kind::HardFeature && w.answers.size() == 1 && isQ) {
        w.hardFeatureAnswered = true;
        FHardFeatureOwed = false;
        v = Verdict::HardFeature;
      } else if (w.answers.size() > 1 || w.keyed || w.kind == Kind::HardFeature) {
        lines.emplace_back(true, "answer dropped: a second answer while waiting for the answer to " + what);
        v = Verdict::Repeat;
      } else if (w.stale) {
        lines.emplace_back(false, "store answer to a read before a write or clear of its key dropped");
        v = Verdict::Stale;
      } else {
        v = Verdict::Window;
      }
    } else if (FHardFeatureOwed && isQ) {
      // Nothing else that names no key can come meanwhile: no command whose
      // answer might is sent while this one is owed.
      lines.emplace_back(false, "hard-feature answer after its window");
      FHardFeatureOwed = false;
      FNeedMarker = true;  // a second copy of it goes before the next window
      v = Verdict::HardFeature;
    } else if (FVersionsOwed > 0) {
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
  const bool hardFeature = id == kEspNvsIdI && index == 5;
  {
    std::lock_guard<std::mutex> lock(FLock);
    expire(lines);
    if (FWindow && FWindow->kind == Kind::StoreRead && FWindow->id == id && FWindow->index == index) {
      Window& w = *FWindow;
      if (w.keyed) {
        lines.emplace_back(true, "answer for " + KeyText(id, index) + " dropped: a second answer");
        v = Verdict::Repeat;
      } else {
        w.keyed = true;
        if (w.stale) {
          lines.emplace_back(false, "store answer to a read before a write or clear of its key dropped");
          v = Verdict::Stale;
        } else {
          hold(id, index, payload);
          v = Verdict::Window;
        }
      }
    } else if (hardFeature) {
      // The store's key 5 is the word, whoever asked for it.
      if (FWindow && FWindow->kind == Kind::HardFeature) FWindow->hardFeatureAnswered = true;
      FHardFeatureOwed = false;
      v = Verdict::HardFeature;
    } else if (FVersionsOwed > 0 && !FWindow) {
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
  switch (w.kind) {
    case Kind::StoreRead: {
      if (w.keyed) break;
      std::vector<std::string> distinct;
      for (const auto& a : w.answers)
        if (std::find(distinct.begin(), distinct.end(), a) == distinct.end()) distinct.push_back(a);
      if (distinct.size() == 1 && !w.stale) {
        hold(w.id, w.index, std::move(distinct.front()));
      } else if (distinct.empty()) {
        lines.emplace_back(true, "no answer to the read of " + KeyText(w.id, w.index) + " before the version report");
      } else if (distinct.size() > 1) {
        lines.emplace_back(true, std::to_string(distinct.size()) + " different answers to the read of " +
                                     KeyText(w.id, w.index) + " -> none taken");
      }
      break;
    }
    case Kind::HardFeature:
      if (!w.hardFeatureAnswered) {
        closed.hardFeatureUnanswered = true;
        lines.emplace_back(true, "no hard-feature answer before the version report: still owed");
      }
      break;
    case Kind::Tools:
      break;
  }
  return closed;
}

TStoreAnswers::Closed TStoreAnswers::VersionReport() {
  Lines lines;
  Closed closed;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // One that nothing owes (a device that restarted, a report doubled)
    // closes nothing: the window's own report is still to come.
    if (FVersionsOwed > 0) {
      FVersionSince = GetTicks();
      FOverdueLogged = false;
      if (--FVersionsOwed == 0 && FWindow) closed = closeWindow(lines);
      changed();
    }
  }
  flush(lines);
  return closed;
}

void TStoreAnswers::HardFeatureAnswered() {
  std::lock_guard<std::mutex> lock(FLock);
  FHardFeatureOwed = false;
  if (FWindow && FWindow->kind == Kind::HardFeature) FWindow->hardFeatureAnswered = true;
  changed();
}

bool TStoreAnswers::HardFeatureOwed() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FHardFeatureOwed;
}

void TStoreAnswers::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FHeld.clear();
  if (FWindow && FWindow->kind == Kind::StoreRead) FWindow->stale = true;
  changed();
}

void TStoreAnswers::Reset(int versionsOwed) {
  std::lock_guard<std::mutex> lock(FLock);
  FHeld.clear();
  FWindow.reset();
  // The reports the last session still owes come first, unless the device
  // restarted or the link to it was lost meanwhile.
  if (FRestartSent) FVersionsOwed = 0;
  FRestartSent = false;
  FVersionsOwed += versionsOwed;
  FVersionSince = GetTicks();
  FOverdueLogged = false;
  // Until the session's first version report, what comes may be the last
  // session's.
  FNeedMarker = FVersionsOwed == 0;
  FHardFeatureOwed = false;
  changed();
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
  return FVersionsOwed;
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
    if (answers) r.hardFeatureUnanswered = answers->VersionReport().hardFeatureUnanswered;
    return r;
  }
  if (IsFrameQorV(f)) {
    r.handled = true;
    if (IsFrameQ(f) && requested && oldFirmware && opt7019) {
      // The request's answer as a report: the request stays outstanding.
      r.responseToRequest = true;
      r.toReceive = true;
      if (answers) answers->Unkeyed(payload, true);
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
    const Verdict v = answers->Unkeyed(payload, IsFrameQ(f));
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
