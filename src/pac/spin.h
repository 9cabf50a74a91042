// SPDX-License-Identifier: MIT
// The bounded busy wait that both ends of the helper's socket use before they sleep.
#ifndef WEBPROXY_SRC_PAC_SPIN_H
#define WEBPROXY_SRC_PAC_SPIN_H

#include <unistd.h>

#include <chrono>

namespace webproxy::pac::spin {

// How long a wait for the other end polls the socket before it sleeps. A reply usually comes
// within a few microseconds, while a process woken from a blocking call takes 10 to 60 us more
// to run again: more than a whole evaluation of most scripts. A wait that outlasts this sleeps,
// so an idle helper or a slow script costs no processor time beyond it.
inline constexpr std::chrono::microseconds kBudget{50};

// Spinning pays only where another processor runs the other end meanwhile. Asked once per
// process; the helper asks before it enters its sandbox, which refuses the files sysconf reads.
inline bool useful() noexcept {
  static const bool kUseful = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return kUseful;
}

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace webproxy::pac::spin

#endif  // WEBPROXY_SRC_PAC_SPIN_H
