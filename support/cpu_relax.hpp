#pragma once
// A pause for a thread that spins on a memory location: it tells the processor that the loop is
// a wait, which saves power and lets a sibling hardware thread run.

namespace support {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace support
