#pragma once
// An event with a file descriptor of its own, for outside libraries that
// signal through a descriptor (the CAN adapter's receive event). set() makes
// it readable; nothing here resets it, so once set, every wait returns at
// once until reset().
#include <cstdint>

#include "platform/event.h"

namespace platform {

class FdEvent {
 public:
  FdEvent();  // fd() is -1 when the system refused one
  ~FdEvent();
  FdEvent(const FdEvent&) = delete;
  FdEvent& operator=(const FdEvent&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void set();
  void reset();
  // Waits up to ms milliseconds until the descriptor is readable; Error sets
  // errorNumber (an invalid event is an error at once).
  WaitResult wait(uint32_t ms, int& errorNumber);

 private:
  int fd_ = -1;
};

}  // namespace platform
