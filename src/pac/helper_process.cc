// SPDX-License-Identifier: MIT
// Starting, talking to and ending a helper process.
#include "pac/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pac/spin.h"

namespace webproxy::pac {
namespace {

// Direct calls: not every C library declares these for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The result is ignored: once the process has ended there is nothing to signal, and a pidfd cannot
// come to mean another process.
void killThrough(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// Turns a deadline into a poll timeout. Zero means expired, and less than a whole millisecond left
// counts as that. Otherwise one is added for the fraction cut off, so 250.7 ms gives 251 and poll
// does not wake just short of the deadline. Long waits are cut to about a minute; the callers loop
// and ask again.
int remainingMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) {
    return 0;
  }
  return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

std::string signalCause(int signal) {
  std::string cause = "it was killed by signal " + std::to_string(signal);
  switch (signal) {
    case SIGSYS:
      return cause + " (SIGSYS: a forbidden system call)";
    case SIGSEGV:
      return cause + " (SIGSEGV: a crash)";
    case SIGABRT:
      return cause + " (SIGABRT: aborted)";
    case SIGKILL:
      return cause + " (SIGKILL)";
    case SIGXFSZ:
      return cause + " (SIGXFSZ: a file size limit)";
    default:
      return cause;
  }
}

// File actions and attributes that leave the child nothing of the host's: descriptors, signal
// mask, handlers.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  // Stays false unless every step of the constructor succeeded; start() then reports EINVAL and
  // spawns nothing.
  bool ok = false;

  explicit SpawnSetup(int childEnd) {
    if (posix_spawn_file_actions_init(&actions) != 0) {
      return;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The actions run in this order in the child. The socket must be duplicated to 3 before
    // everything from 4 up is closed, since childEnd itself is among those; the duplicate does not
    // inherit close-on-exec. The mask and the handlers are reset because blocked and ignored
    // signals would otherwise survive the exec.
    ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
         posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
         posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
         posix_spawn_file_actions_adddup2(&actions, childEnd, 3) == 0 &&
         posix_spawn_file_actions_addclosefrom_np(&actions, 4) == 0 &&
         posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
         posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

DescriptorList::DescriptorList(std::size_t capacity)
    : capacity_(capacity), slots_(new std::atomic<int>[capacity]) {
  for (std::size_t i = 0; i < capacity_; ++i) {
    // -1 marks a free slot. Relaxed order is enough while no other thread can see the list.
    slots_[i].store(-1, std::memory_order_relaxed);
  }
}

void DescriptorList::add(int fd) {
  for (std::size_t i = 0; i < capacity_; ++i) {
    int expected = -1;
    // The exchange succeeds only on a slot that is still free, so two threads adding at once end
    // up in different slots.
    if (slots_[i].compare_exchange_strong(expected, fd)) {
      return;
    }
  }
  // Full: a child would keep this one open, which costs it a descriptor, nothing more.
}

// Does nothing when the descriptor is not listed, as when the list was full at add() or closeAll()
// has emptied the slot.
void DescriptorList::remove(int fd) {
  for (std::size_t i = 0; i < capacity_; ++i) {
    int expected = fd;
    if (slots_[i].compare_exchange_strong(expected, -1)) {
      return;
    }
  }
}

void DescriptorList::closeAll() {
  for (std::size_t i = 0; i < capacity_; ++i) {
    // Reading and emptying the slot is one atomic step, so whoever gets the number is alone in
    // closing it.
    if (const int fd = slots_[i].exchange(-1); fd >= 0) {
      ::close(fd);
    }
  }
}

// Takes over both descriptors: closeSocket() closes fd_, the destructor pidfd_. The pid kept in
// owner_ lets end() recognise a forked copy of this object.
HelperProcess::HelperProcess(int pidfd, int fd, DescriptorList* descriptors)
    : owner_(getpid()), pidfd_(pidfd), fd_(fd), descriptors_(descriptors) {
  if (descriptors_ != nullptr) {
    descriptors_->add(fd_);
    descriptors_->add(pidfd_);
  }
}

std::unique_ptr<HelperProcess> HelperProcess::start(const std::string& path,
                                                    DescriptorList* descriptors,
                                                    std::string* error) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  // Above the standard descriptors and 3, so that setting those up cannot overwrite it.
  const int childEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  ::close(pair[1]);
  if (childEnd < 0) {
    *error = std::string("fcntl: ") + std::strerror(errno);
    ::close(pair[0]);
    return nullptr;
  }
  // The host's end never blocks: every wait is a poll with a deadline.
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);

  // The environment points into this string, so it has to live until posix_spawn has returned.
  std::string tz = zone();
  std::vector<char*> environment;
  if (!tz.empty()) {
    environment.push_back(tz.data());
  }
  environment.push_back(nullptr);
  // argv wants writable characters, hence a copy of the path.
  std::string program = path;
  char* argv[] = {program.data(), nullptr};

  SpawnSetup setup(childEnd);
  pid_t pid = -1;
  int rc = setup.ok ? posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv,
                                  environment.data())
                    : EINVAL;
  ::close(childEnd);
  // posix_spawn returns its error number, so rc and not errno is put into words. The host's copy
  // of the child's end is closed by now; while it stayed open, the helper's death would not show
  // as a hang-up on the host's end.
  if (rc != 0) {
    *error = "cannot start the helper " + path + ": " + std::strerror(rc);
    ::close(pair[0]);
    return nullptr;
  }
  // The helper cannot end by itself before this: it waits for the Load on its socket. Only a
  // kill from outside, reaped at once by a host's handler and its pid reused, comes between.
  const int pidfd = openPidfd(pid);
  if (pidfd < 0) {
    // Saved first, because the clean-up calls below may change errno. Without a pidfd the child
    // can be killed and collected only by its pid.
    const int cause = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pair[0]);
    *error = std::string("cannot watch the helper (pidfd_open: ") + std::strerror(cause) + ")";
    return nullptr;
  }
  return std::unique_ptr<HelperProcess>(new HelperProcess(pidfd, pair[0], descriptors));
}

std::string HelperProcess::zone() {
  // TZ set to an empty value still gives "TZ=", which start() passes on; only an unset TZ is left
  // out.
  const char* value = getenv("TZ");
  return value != nullptr ? std::string("TZ=") + value : std::string();
}

HelperProcess::~HelperProcess() {
  // Must come before pidfd_ is closed, as end() kills and waits through it. It does nothing more
  // when the process was ended earlier.
  end(false);
  if (descriptors_ != nullptr) {
    descriptors_->remove(pidfd_);
  }
  ::close(pidfd_);
}

void HelperProcess::closeSocket() {
  if (fd_ >= 0) {
    if (descriptors_ != nullptr) {
      descriptors_->remove(fd_);
    }
    ::close(fd_);
    // Makes a second call harmless and tells relist() that there is no socket left to move.
    fd_ = -1;
  }
}

void HelperProcess::relist(DescriptorList* descriptors) {
  // Unlisted first: listed in both, a child would close them twice, the second time perhaps a
  // descriptor it has opened since.
  if (descriptors_ != nullptr) {
    // After end() fd_ is -1, the mark of a free slot, so it is kept out of both lists. pidfd_
    // stays open until the destructor and is always moved.
    if (fd_ >= 0) {
      descriptors_->remove(fd_);
    }
    descriptors_->remove(pidfd_);
  }
  descriptors_ = descriptors;
  if (descriptors_ != nullptr) {
    if (fd_ >= 0) {
      descriptors_->add(fd_);
    }
    descriptors_->add(pidfd_);
  }
}

// Touches only pidfd_, which never changes after construction; the caller must keep the object
// alive during the call.
void HelperProcess::interrupt() const { killThrough(pidfd_); }

bool HelperProcess::idle() const {
  // An idle helper says nothing; readable or hung up means it died or broke the conversation.
  pollfd p{fd_, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Zero means the timeout of 0 passed with no event. An error from poll counts as not idle, too.
  return n == 0;
}

// Tries to write first and polls only when the socket's buffer is full, so the deadline is looked
// at only then. After a failure part of the frame may already be with the helper, so the
// conversation cannot be resumed.
HelperProcess::Failure HelperProcess::send(const std::string& frame, Deadline deadline,
                                           std::string* error) {
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a vanished helper into EPIPE; otherwise SIGPIPE could end the host. A
    // short write moves `done` on, and the loop sends the rest.
    const ssize_t sent = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = std::string("the helper went away (") + std::strerror(errno) + ")";
      return Failure::Broken;
    }
    pollfd p{fd_, POLLOUT, 0};
    const int ms = remainingMs(deadline);
    if (ms == 0) {
      *error = "time limit reached";
      return Failure::Timeout;
    }
    // Whether poll reports room, a hang-up or its timeout, the loop goes round: send() finds the
    // cause, or remainingMs() the expired deadline.
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return Failure::Broken;
    }
  }
  return Failure::None;
}

HelperProcess::Failure HelperProcess::readSome(Deadline deadline, std::string* error) {
  // Spinning that keeps missing (a slow script, a loaded machine) gives way to sleeping at once.
  bool spinning = spin::useful() && spinGate_.open();
  // Set once a recv has come back empty and the loop has spun, so data that was there at the first
  // try does not count as a success of spinning.
  bool spun = false;
  const auto spinUntil = spinning ? std::chrono::steady_clock::now() + spin::kBudget
                                  : std::chrono::steady_clock::time_point();
  for (;;) {
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      if (spun) {
        spinGate_.record(true);
      }
      stream_.append(chunk, static_cast<std::size_t>(got));
      return Failure::None;
    }
    // Zero bytes from a stream socket mean that the other side has closed it.
    if (got == 0) {
      *error = "the helper closed its socket";
      return Failure::Broken;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = std::string("recv: ") + std::strerror(errno);
      return Failure::Broken;
    }
    if (spinning) {
      if (std::chrono::steady_clock::now() < spinUntil) {
        spun = true;
        spin::relax();
        continue;
      }
      // The miss is recorded once, and the rest of this call sleeps in poll. Clearing `spun` keeps
      // data that arrives after sleeping from being recorded as a hit.
      spinGate_.record(false);
      spinning = false;
      spun = false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ms = remainingMs(deadline);
    if (ms == 0) {
      *error = "time limit reached";
      return Failure::Timeout;
    }
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return Failure::Broken;
    }
  }
}

HelperProcess::Failure HelperProcess::receive(Deadline deadline, protocol::HelperMessage* message,
                                              std::string* error) {
  // Takes a message from the buffer when one is whole, else reads once more and tries again; a
  // frame may need several reads, and one read may bring several frames.
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "time limit reached";
      return Failure::Timeout;
    }
    switch (stream_.next(message, error)) {
      case protocol::HelperStream::Next::Message:
        return Failure::None;
      case protocol::HelperStream::Next::Broken:
        return Failure::Broken;
      case protocol::HelperStream::Next::NeedMore:
        // Leaves the switch only; control goes on to readSome() below.
        break;
    }
    if (Failure f = readSome(deadline, error); f != Failure::None) {
      return f;
    }
  }
}

std::string HelperProcess::end(bool waitFirst) {
  if (ended_) {
    return "it had ended";
  }
  // Set before anything else, so that a later call, the destructor's included, neither kills nor
  // waits again.
  ended_ = true;
  closeSocket();
  // In a forked child the helper is not this process's child: it could not be waited for, and
  // killing it would take it from the parent. pidfd_ is left to the destructor.
  if (getpid() != owner_) {
    return "it belongs to the process that started it";
  }
  pollfd exited{pidfd_, POLLIN, 0};
  if (waitFirst) {
    // A helper that closed its socket is exiting; give it 200 ms to say how.
    while (::poll(&exited, 1, 200) < 0 && errno == EINTR) {
    }
  }
  // revents is still zero when the poll was skipped or timed out, so the kill is sent then. For a
  // process that has already exited it changes nothing: the status waiting to be collected stays
  // as it was.
  if ((exited.revents & POLLIN) == 0) {
    killThrough(pidfd_);
  }
  siginfo_t info{};
  int rc = 0;
  do {
    // Blocks until the process has ended, which the kill above brings about, and collects it so
    // that no zombie stays behind.
    rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  // Typical when the host's own SIGCHLD handler waits for every child, or when it ignores SIGCHLD.
  if (rc < 0) {
    return "it ended (its status was collected elsewhere)";
  }
  // si_code says how to read si_status: a signal number here, an exit status in the case below.
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    return signalCause(info.si_status);
  }
  if (info.si_code == CLD_EXITED) {
    return "it exited with status " + std::to_string(info.si_status);
  }
  return "it ended";
}

}  // namespace webproxy::pac
