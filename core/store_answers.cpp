#include "core/store_answers.h"

#include <utility>
#include <vector>

#include "core/log/log.h"

namespace {

std::string KeyText(uint8_t id, uint8_t index) { return std::string(1, static_cast<char>(id)) + " " + std::to_string(index); }

}  // namespace

void TStoreAnswers::Add(uint8_t id, uint8_t index, const std::string& payload) { push({true, id, index, payload}); }

void TStoreAnswers::AddUnkeyed(const std::string& payload) { push({false, 0, 0, payload}); }

void TStoreAnswers::push(Answer a) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FAnswers.size() >= kMaxHeld) FAnswers.pop_front();
  FAnswers.push_back(std::move(a));
}

void TStoreAnswers::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FAnswers.clear();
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
