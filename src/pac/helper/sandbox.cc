// SPDX-License-Identifier: MIT
// Resource limits and the seccomp filter of the helper process.
#include "pac/helper/sandbox.h"

#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "pac/helper/channel.h"

namespace webproxy::pac::helper {
namespace {

// The size of the address space mapped now, from /proc (read before the filter forbids it).
std::size_t mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

bool limit(int resource, rlim_t value, const char* what, std::string* error) {
  const rlimit r{value, value};
  if (setrlimit(resource, &r) != 0) {
    *error = std::string("setrlimit(") + what + "): " + std::strerror(errno);
    return false;
  }
  return true;
}

// What the engine calls once it runs: memory, its own threads' waits, the clock, the socket,
// signal handling within the process (the engine's fault handler re-arms the default one on a
// crash), and dying. Everything else kills the process. mmap, mprotect and madvise are allowed
// with conditions (addMemoryRules).
constexpr int kAllowed[] = {
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendto),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendmsg),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(brk),
    SCMP_SYS(futex),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(sched_yield),
    SCMP_SYS(getrandom),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(getrusage),
    // The kernel resumes an interrupted timed wait with it after a stop and continue.
    SCMP_SYS(restart_syscall),
};

// The advice that hands memory back or only describes its use. Not the rest: HWPOISON and
// SOFT_OFFLINE act on physical memory, and none of the others is used by the engine or the C
// library's allocator.
constexpr int kAdvice[] = {MADV_DONTNEED, MADV_FREE,       MADV_NORMAL,  MADV_WILLNEED,
                           MADV_HUGEPAGE, MADV_NOHUGEPAGE, MADV_DONTDUMP};

// Memory never writable and executable at once (the JIT writes its code before it makes it
// executable: see main.cc), and never locked (a locked mapping ignores the limit of locked
// memory when the process may lock memory).
// Conditions on argument `arg` (the SCMP_A* macros are C99 compound literals).
scmp_arg_cmp masked(unsigned arg, scmp_datum_t mask, scmp_datum_t value) {
  scmp_arg_cmp c{};
  c.arg = arg;
  c.op = SCMP_CMP_MASKED_EQ;
  c.datum_a = mask;
  c.datum_b = value;
  return c;
}

scmp_arg_cmp equal(unsigned arg, scmp_datum_t value) {
  scmp_arg_cmp c{};
  c.arg = arg;
  c.op = SCMP_CMP_EQ;
  c.datum_a = value;
  return c;
}

int addMemoryRules(scmp_filter_ctx filter) {
  // "Not both" takes two rules: one for memory that is not executable, one for memory that is
  // not writable.
  int rc = 0;
  for (scmp_datum_t absent : {scmp_datum_t{PROT_EXEC}, scmp_datum_t{PROT_WRITE}}) {
    const scmp_arg_cmp mmapArgs[] = {masked(2, absent, 0), masked(3, MAP_LOCKED, 0)};
    if (rc == 0) {
      rc = seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 2, mmapArgs);
    }
    if (rc == 0) {
      rc = seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, mmapArgs);
    }
  }
  for (int advice : kAdvice) {
    if (rc == 0) {
      const scmp_arg_cmp exactly = equal(2, static_cast<scmp_datum_t>(advice));
      rc = seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(madvise), 1, &exactly);
    }
  }
  return rc;
}

// The ids of "nobody", or 65534 (the kernel's overflow id) when the system has no such user.
void unprivilegedIds(uid_t* uid, gid_t* gid) {
  *uid = 65534;
  *gid = 65534;
  if (const passwd* nobody = getpwnam("nobody"); nobody != nullptr && nobody->pw_uid != 0) {
    *uid = nobody->pw_uid;
    *gid = nobody->pw_gid;
  }
}

}  // namespace

bool dropPrivileges(std::string* error) {
  // The bounding set first, while the capability to shrink it (CAP_SETPCAP) is still held; a
  // process without it has nothing in its effective set to lose.
  for (int cap = 0; cap <= 63; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      if (errno == EINVAL) {
        break;  // past the last capability this kernel knows
      }
      if (errno != EPERM) {
        *error = std::string("PR_CAPBSET_DROP: ") + std::strerror(errno);
        return false;
      }
    }
  }
  if (geteuid() == 0 || getuid() == 0) {
    uid_t uid = 0;
    gid_t gid = 0;
    unprivilegedIds(&uid, &gid);
    // Where the ids cannot be had (a user namespace that does not map them), the helper stays
    // root, without any capability: it owns root's files, which the filter gives it no way to
    // open.
    const bool groupsDropped = setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0;
    const bool userDropped = groupsDropped && setresuid(uid, uid, uid) == 0;
    static_cast<void>(userDropped);  // either way on: the capabilities go below
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    *error = std::string("PR_CAP_AMBIENT: ") + std::strerror(errno);
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) {
    *error = std::string("capset: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void startHangupWatch() {
  // Returns once the thread runs its loop: a thread still starting makes system calls (its stack
  // guard, rseq, the robust futex list) that the filter, installed next, would refuse.
  std::promise<void> running;
  std::future<void> started = running.get_future();
  std::thread([running = std::move(running)]() mutable {
    running.set_value();
    for (;;) {
      pollfd p{kSocket, 0, 0};
      const int n = ::poll(&p, 1, -1);
      if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        _exit(0);
      }
      if (n < 0 && errno != EINTR) {
        _exit(1);
      }
    }
  }).detach();
  started.wait();
}

bool enterSandbox(std::size_t memoryLimit, std::string* error) {
  const std::size_t base = mappedBytes();
  const rlim_t space =
      memoryLimit > RLIM_INFINITY - base ? RLIM_INFINITY : static_cast<rlim_t>(base + memoryLimit);
  if (!limit(RLIMIT_AS, space, "RLIMIT_AS", error) ||
      !limit(RLIMIT_NOFILE, kSocket + 1, "RLIMIT_NOFILE", error) ||
      !limit(RLIMIT_FSIZE, 0, "RLIMIT_FSIZE", error) ||
      !limit(RLIMIT_CORE, 0, "RLIMIT_CORE", error) ||
      !limit(RLIMIT_NPROC, 0, "RLIMIT_NPROC", error) ||
      !limit(RLIMIT_MEMLOCK, 0, "RLIMIT_MEMLOCK", error)) {
    return false;
  }
  // No new privileges (also what lets an unprivileged process install a filter), and no
  // debugger or /proc access by other processes of the same user.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    *error = std::string("prctl: ") + std::strerror(errno);
    return false;
  }

  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) {
    *error = "seccomp_init failed";
    return false;
  }
  int rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
  // Another architecture's calls (int 0x80, x32 numbers) end the whole process too, not just the
  // thread that made them.
  if (rc == 0) {
    rc = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  }
  for (int call : kAllowed) {
    if (rc == 0) {
      rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    }
  }
  if (rc == 0) {
    rc = addMemoryRules(filter);
  }
  // abort() signals the process itself; let that through so a crash reads as a crash.
  if (rc == 0) {
    scmp_arg_cmp self{};
    self.arg = 0;
    self.op = SCMP_CMP_EQ;
    self.datum_a = static_cast<scmp_datum_t>(getpid());
    rc = seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, &self);
  }
  if (rc == 0) {
    rc = seccomp_load(filter);
  }
  seccomp_release(filter);
  if (rc != 0) {
    *error = std::string("seccomp: ") + std::strerror(-rc);
    return false;
  }
  return true;
}

}  // namespace webproxy::pac::helper
