#pragma once
// The answers of an ESP device to its configuration-store reads ($85 'E'
// 'i'/'s' key), each kept with the key it answers (the NVS frame's id and
// index), in the order they came. A store read takes the answer to its own
// key: answers to other keys ahead of it (a late answer, one to a read given
// up) are dropped, so no read is ever given another key's value. Older
// firmware answers with "q" frames that name no key: those are taken in
// order, as they come.
//
// The transports put every store answer here as well as into the tools ring
// (whose readers, the library's callers, take the bytes as they come); the
// firmware engine reads the store through this.
//
// Threads: filled on the reader's thread, taken and cleared on the caller's.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

class TStoreAnswers {
 public:
  // Answers nobody takes (a device used by the library's callers) are kept
  // up to this many; the oldest go first.
  static constexpr size_t kMaxHeld = 64;

  // An NVS frame's answer: id ('i' integer, 's' text) and index (the key).
  void Add(uint8_t id, uint8_t index, const std::string& payload);
  // An answer that names no key ("q" frame of older firmware).
  void AddUnkeyed(const std::string& payload);
  void Clear();
  // The answer to the read of id/index (or the first one naming no key),
  // taken; answers to other keys ahead of it are dropped, each logged as a
  // warning to logId: who + ": answer for <id> <index> dropped (reading <id>
  // <index>)". False, payload empty, when none is here (yet).
  bool Take(uint8_t id, uint8_t index, std::string& payload, int logId, const std::string& who);
  size_t Count() const;

 private:
  struct Answer {
    bool keyed;
    uint8_t id;
    uint8_t index;
    std::string payload;
  };
  void push(Answer a);

  mutable std::mutex FLock;  // leaf
  std::deque<Answer> FAnswers;
};
