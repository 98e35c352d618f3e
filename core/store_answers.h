#pragma once
// The answers of an ESP device to its configuration-store reads ($85 'E'
// 'i'/'s' key), each kept with the key it answers, in the order they came.
// A store read takes the answer to its own key: answers to other keys ahead
// of it (a late answer, one to a read given up) are dropped, so no read is
// ever given another key's value.
//
// An NVS frame names its key. A "q" or "v" tools answer names none (integer
// answers of older firmware, text answers of every firmware): the device
// answers its commands in order, so such an answer belongs to the oldest
// command sent that is still owed one. The transports therefore tell every
// command they send (CommandSent): a store read is owed its answer; another
// tools command is owed an answer that is no store answer; a store write or
// erase makes what the device said of its key before it stale, held or
// still on its way, so that no read after the write is given the value from
// before it.
//
// The transports put every store answer here as well as into the tools ring
// (whose readers, the library's callers, take the bytes as they come); the
// firmware engine reads the store through this.
//
// Threads: filled on the reader's thread, commands told on the sender's,
// taken and cleared on the caller's; every member may be called from any
// thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "core/frames/esp_frame.h"

class TStoreAnswers {
 public:
  // Answers nobody takes (a device used by the library's callers) are kept
  // up to this many; the oldest go first.
  static constexpr size_t kMaxHeld = 64;
  // Commands still owed an answer are remembered up to this many (a device
  // that answers none of them); the oldest are forgotten first.
  static constexpr size_t kMaxOwed = 256;

  // A command (without its length byte) on its way to the device.
  void CommandSent(const std::string& command);
  // The command told last could not be sent after all: it is owed nothing.
  void CommandNotSent(const std::string& command);
  // Whether the device took the command told last is not known (its reply
  // did not come): an answer naming no key may be its or the next one's. The
  // first such answer that meets it puts the answers out of step: from then
  // on, until the next session, no answer naming no key is given to a read
  // (a read then fails rather than take another key's value).
  void CommandUncertain(const std::string& command);
  // What became of an answer given to Add or AddUnkeyed: held for its read;
  // dropped because its key was written (or the answers cleared) after its
  // read went out; not kept because it answers another tools command; dropped
  // because the answers naming no key are out of step.
  enum class Kept { Held, Stale, NotAStoreAnswer, OutOfStep };
  // An NVS frame's answer: id ('i' integer, 's' text) and index (the key).
  Kept Add(uint8_t id, uint8_t index, const std::string& payload);
  // A "q" or "v" tools answer, which names no key.
  Kept AddUnkeyed(const std::string& payload);
  // A tools answer frame (NVS frame, "q" or "v") with its payload, as Add or
  // AddUnkeyed; an answer dropped is logged to logId as who + ": store
  // answer ...".
  void Keep(const TESPFrame& frame, const std::string& payload, int logId, const std::string& who);
  // No answer held is wanted any more, nor one still on its way to a command
  // sent before.
  void Clear();
  // A new session with the device (an open): nothing held or owed.
  void Reset();
  // The answer to the read of id/index (or the first one that names no key
  // and belongs to no command told), taken; answers to other keys ahead of
  // it are dropped, each logged as a warning to logId: who + ": answer for
  // <id> <index> dropped (reading <id> <index>)". False, payload empty, when
  // none is here (yet).
  bool Take(uint8_t id, uint8_t index, std::string& payload, int logId, const std::string& who);
  size_t Count() const;

 private:
  struct Answer {
    bool keyed;  // the key is known: named by the frame, or by the command it answers
    uint8_t id;
    uint8_t index;
    std::string payload;
  };
  struct Owed {
    bool storeRead;  // else another tools command
    uint8_t id;
    uint8_t index;
    bool stale;      // its answer is not wanted (a write of its key, a clear)
    bool uncertain;  // the device may not have taken it
  };
  void push(Answer a);  // lock held
  // The newest command still owed an answer that is this one (lock held).
  std::deque<Owed>::iterator lastOwed(const std::string& command);

  mutable std::mutex FLock;  // leaf
  std::deque<Answer> FAnswers;
  std::deque<Owed> FOwed;
  bool FOutOfStep = false;  // answers naming no key can no longer be placed
};
