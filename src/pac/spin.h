// SPDX-License-Identifier: MIT
// The bounded busy wait that both ends of the helper's socket use before they sleep.
#ifndef WEBPROXY_SRC_PAC_SPIN_H
#define WEBPROXY_SRC_PAC_SPIN_H

#include <sched.h>
#include <unistd.h>

#include <chrono>

namespace webproxy::pac::spin {

// How long a wait for the other end polls the socket before it sleeps. A reply usually comes
// within a few microseconds, while a process woken from a blocking call takes 10 to 60 us more
// to run again: more than a whole evaluation of most scripts. A wait that outlasts this sleeps,
// so an idle helper or a slow script costs no processor time beyond it.
inline constexpr std::chrono::microseconds kBudget{50};

// The processors this process may run on (its affinity mask, which a container or taskset may
// narrow well below what the machine has); the machine's count when the mask cannot be read.
inline long processors() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return CPU_COUNT(&allowed);
  }
  return sysconf(_SC_NPROCESSORS_ONLN);
}

// Spinning pays only where another processor runs the other end meanwhile: on one, the spin
// only delays the process it waits for. Asked once per process; the helper asks before it
// enters its sandbox.
inline bool useful() noexcept {
  static const bool kUseful = processors() > 1;
  return kUseful;
}

// Whether one waiter's spinning has paid off lately. A wait that spun its whole budget in vain
// makes the next ones sleep at once: 1, 3, 7 ... up to 63 of them as misses follow each other,
// and then one spins again to see; a wait that found its message while spinning opens the gate.
// Not thread-safe: one per waiter.
class Gate {
 public:
  bool open() noexcept {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    return true;
  }
  void record(bool paidOff) noexcept {
    if (paidOff) {
      misses_ = 0;
      return;
    }
    if (misses_ < kMaxMisses) {
      ++misses_;
    }
    skip_ = (1u << misses_) - 1;
  }

 private:
  static constexpr unsigned kMaxMisses = 6;
  unsigned misses_ = 0;
  unsigned skip_ = 0;
};

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace webproxy::pac::spin

#endif  // WEBPROXY_SRC_PAC_SPIN_H
