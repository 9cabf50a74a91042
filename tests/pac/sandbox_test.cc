// SPDX-License-Identifier: MIT
// The helper's seccomp filter, installed through the helper's own sandbox function in forked
// children that then make one call each: what it refuses kills the whole process at once.
#include "pac/helper/sandbox.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "pac/helper/channel.h"

namespace {

using webproxy::pac::helper::enterSandbox;
using webproxy::pac::helper::kSocket;
using webproxy::pac::helper::startHangupWatch;

constexpr int kSandboxFailed = 100;
constexpr int kSoftOffline = 101;  // MADV_SOFT_OFFLINE, which glibc's headers leave out
constexpr int kCallReturned = 0;

// Runs `call` in a child confined as the helper is: its socket as descriptor 3 with the hang-up
// watch thread on it (a second thread, so that killing only the calling thread would leave the
// process hanging), then the sandbox. Returns the child's wait status; a child still alive after
// ten seconds (a sanitizer's runtime makes a child slow) is killed and reported as such.
template <typename Call>
int confined(Call call, bool* hung) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair";
    return 0;
  }
  const pid_t child = fork();
  if (child == 0) {
    if (dup2(pair[1], kSocket) != kSocket) {
      _exit(kSandboxFailed);
    }
    startHangupWatch();
    std::string error;
    if (!enterSandbox(64u << 20, &error)) {
      _exit(kSandboxFailed);
    }
    call();
    _exit(kCallReturned);
  }
  close(pair[1]);
  int status = 0;
  *hung = true;
  for (int i = 0; i < 2000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) {
      *hung = false;
      break;
    }
    usleep(5000);
  }
  if (*hung) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  close(pair[0]);
  return status;
}

void* anonymous(int prot, int flags) {
  return mmap(nullptr, 1u << 16, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
}

struct Case {
  const char* name;
  void (*call)();
  bool refused;
};

void runCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    bool hung = false;
    const int status = confined(c->call, &hung);
    EXPECT_FALSE(hung) << "the process outlived the call (only its thread was killed?)";
    if (c->refused) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCallReturned) << "status " << status;
    }
  }
}

TEST(SandboxFilter, MemoryCallsAreLimitedToWhatTheEngineNeeds) {
  static const Case kCases[] = {
      {"mmap read-write", [] { (void)anonymous(PROT_READ | PROT_WRITE, 0); }, false},
      {"mmap executable", [] { (void)anonymous(PROT_READ | PROT_EXEC, 0); }, false},
      {"mmap writable and executable",
       [] { (void)anonymous(PROT_READ | PROT_WRITE | PROT_EXEC, 0); }, true},
      {"mmap locked", [] { (void)anonymous(PROT_READ | PROT_WRITE, MAP_LOCKED); }, true},
      {"mprotect to read-only",
       [] {
         void* p = anonymous(PROT_READ | PROT_WRITE, 0);
         (void)mprotect(p, 4096, PROT_READ);
       },
       false},
      {"mprotect to executable",
       [] {
         void* p = anonymous(PROT_READ | PROT_WRITE, 0);
         (void)mprotect(p, 4096, PROT_READ | PROT_EXEC);
       },
       false},
      {"mprotect to writable and executable",
       [] {
         void* p = anonymous(PROT_READ | PROT_WRITE, 0);
         (void)mprotect(p, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
       },
       true},
      {"madvise DONTNEED",
       [] {
         void* p = anonymous(PROT_READ | PROT_WRITE, 0);
         (void)madvise(p, 4096, MADV_DONTNEED);
       },
       false},
      // A length of zero: should the filter let the call through, the kernel does nothing.
      {"madvise HWPOISON",
       [] {
         void* p = anonymous(PROT_READ | PROT_WRITE, 0);
         (void)madvise(p, 0, MADV_HWPOISON);
       },
       true},
      {"madvise SOFT_OFFLINE",
       [] {
         void* p = anonymous(PROT_READ | PROT_WRITE, 0);
         (void)madvise(p, 0, kSoftOffline);
       },
       true},
  };
  runCases(std::begin(kCases), std::end(kCases));
}

#if defined(__x86_64__)
TEST(SandboxFilter, AForeignSystemCallInterfaceKillsTheWholeProcess) {
  static const Case kCases[] = {
      {"native getpid", [] { (void)syscall(SYS_getpid); }, false},
      // The 32-bit interface: getpid is 20 there.
      {"int 0x80 getpid",
       [] {
         long result = 20;
         asm volatile("int $0x80" : "+a"(result) : : "memory");
       },
       true},
      {"x32 getpid", [] { (void)syscall(0x40000000L | SYS_getpid); }, true},
  };
  runCases(std::begin(kCases), std::end(kCases));
}
#endif

}  // namespace
