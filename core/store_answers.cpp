#include "core/store_answers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/frames/cdc_block.h"
#include "core/log/log.h"

namespace {

std::string KeyText(uint8_t id, uint8_t index) { return std::string(1, static_cast<char>(id)) + " " + std::to_string(index); }

uint8_t ByteAt(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

// $85 'E' id key: a store read; $85 '%' id key ...: a store write; $85 $24:
// the store erased.
bool IsStoreRead(const std::string& c) { return c.size() >= 4 && ByteAt(c, 0) == 0x85 && ByteAt(c, 1) == 0x45; }
bool IsStoreWrite(const std::string& c) { return c.size() >= 4 && ByteAt(c, 0) == 0x85 && ByteAt(c, 1) == 0x25; }
bool IsStoreErase(const std::string& c) { return c.size() == 2 && ByteAt(c, 0) == 0x85 && ByteAt(c, 1) == 0x24; }

}  // namespace

void TStoreAnswers::CommandSent(const std::string& command) {
  std::lock_guard<std::mutex> lock(FLock);
  if (IsStoreRead(command)) {
    FOwed.push_back({true, ByteAt(command, 2), ByteAt(command, 3), false, false});
  } else if (IsToolsCommand(command)) {
    FOwed.push_back({false, 0, 0, false, false});
  } else if (IsStoreWrite(command) || IsStoreErase(command)) {
    // What the device said of the key before the write is no answer to a
    // read after it, whether it is here already or still on its way.
    const bool all = IsStoreErase(command);
    const uint8_t id = all ? 0 : ByteAt(command, 2), index = all ? 0 : ByteAt(command, 3);
    auto written = [&](bool keyed, uint8_t i, uint8_t k) { return all || !keyed || (i == id && k == index); };
    FAnswers.erase(std::remove_if(FAnswers.begin(), FAnswers.end(),
                                  [&](const Answer& a) { return written(a.keyed, a.id, a.index); }),
                   FAnswers.end());
    for (auto& o : FOwed)
      if (o.storeRead && written(true, o.id, o.index)) o.stale = true;
    return;
  }
  if (FOwed.size() > kMaxOwed) FOwed.pop_front();
}

std::deque<TStoreAnswers::Owed>::iterator TStoreAnswers::lastOwed(const std::string& command) {
  const bool storeRead = IsStoreRead(command);
  if (!storeRead && !IsToolsCommand(command)) return FOwed.end();
  for (auto it = FOwed.rbegin(); it != FOwed.rend(); ++it)
    if (it->storeRead == storeRead &&
        (!storeRead || (it->id == ByteAt(command, 2) && it->index == ByteAt(command, 3))))
      return std::next(it).base();
  return FOwed.end();
}

void TStoreAnswers::CommandNotSent(const std::string& command) {
  std::lock_guard<std::mutex> lock(FLock);
  const auto it = lastOwed(command);
  if (it != FOwed.end()) FOwed.erase(it);
}

void TStoreAnswers::CommandUncertain(const std::string& command) {
  std::lock_guard<std::mutex> lock(FLock);
  const auto it = lastOwed(command);
  if (it != FOwed.end()) it->uncertain = true;
}

TStoreAnswers::Kept TStoreAnswers::Add(uint8_t id, uint8_t index, const std::string& payload) {
  std::lock_guard<std::mutex> lock(FLock);
  const auto read = std::find_if(FOwed.begin(), FOwed.end(),
                                 [&](const Owed& o) { return o.storeRead && o.id == id && o.index == index; });
  if (read != FOwed.end()) {
    // The device answers in order: commands ahead of this read that are
    // still owed an answer will get none.
    const bool stale = read->stale;
    FOwed.erase(FOwed.begin(), std::next(read));
    if (stale) return Kept::Stale;
  }
  push({true, id, index, payload});
  return Kept::Held;
}

TStoreAnswers::Kept TStoreAnswers::AddUnkeyed(const std::string& payload) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FOwed.empty()) {
    if (FOutOfStep) return Kept::OutOfStep;
    push({false, 0, 0, payload});
    return Kept::Held;
  }
  const Owed o = FOwed.front();
  FOwed.pop_front();
  // Its answer or the next command's: no answer naming no key can be placed
  // from here on.
  if (o.uncertain) FOutOfStep = true;
  if (FOutOfStep) return Kept::OutOfStep;
  if (!o.storeRead) return Kept::NotAStoreAnswer;
  if (o.stale) return Kept::Stale;
  push({true, o.id, o.index, payload});
  return Kept::Held;
}

void TStoreAnswers::Keep(const TESPFrame& frame, const std::string& payload, int logId, const std::string& who) {
  const Kept kept = IsNVSFrame(frame) ? Add(static_cast<uint8_t>(ESPFrameNVSId(frame)),
                                            static_cast<uint8_t>(ESPFrameNVSIndexByte(frame)), payload)
                                      : AddUnkeyed(payload);
  if (kept == Kept::Stale)
    Log(logId, who + ": store answer to a read before a write or clear of its key dropped");
  else if (kept == Kept::OutOfStep)
    LogError(logId, who + ": store answer dropped: answers out of step after a command whose reply did not come");
}

void TStoreAnswers::push(Answer a) {
  if (FAnswers.size() >= kMaxHeld) FAnswers.pop_front();
  FAnswers.push_back(std::move(a));
}

void TStoreAnswers::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FAnswers.clear();
  for (auto& o : FOwed) o.stale = true;
}

void TStoreAnswers::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FAnswers.clear();
  FOwed.clear();
  FOutOfStep = false;
}

size_t TStoreAnswers::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FAnswers.size();
}

bool TStoreAnswers::Take(uint8_t id, uint8_t index, std::string& payload, int logId, const std::string& who) {
  payload.clear();
  std::vector<std::string> dropped;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    while (!FAnswers.empty() && !found) {
      Answer a = std::move(FAnswers.front());
      FAnswers.pop_front();
      if (!a.keyed || (a.id == id && a.index == index)) {
        payload = std::move(a.payload);
        found = true;
      } else {
        dropped.push_back(KeyText(a.id, a.index));
      }
    }
  }
  // Logged outside the lock; the values are not shown (one may be the password).
  for (const auto& key : dropped)
    LogWarning(logId, who + ": answer for " + key + " dropped (reading " + KeyText(id, index) + ")");
  return found;
}
