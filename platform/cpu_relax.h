#pragma once
// One step of a busy wait: tells the processor that the loop waits for
// another core, so it spends less power and leaves the sibling thread room.

namespace platform {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace platform
