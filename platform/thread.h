#pragma once
// Thread identity for log columns and thread names for debuggers.
#include <cstdint>
#include <string>

namespace platform {

// The kernel's id of the calling thread (gettid), as logged in the thread column.
uint32_t CurrentThreadId();
// Names the calling thread; the kernel keeps at most 15 characters.
void SetCurrentThreadName(const std::string& name);

}  // namespace platform
