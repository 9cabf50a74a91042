// SPDX-License-Identifier: MIT
// Starting, talking to and ending a helper process.
#include "pac/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "pac/spin.h"

namespace webproxy::pac {
namespace {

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

std::unique_ptr<HelperProcess> HelperProcess::start(const std::string& path, std::string* error) {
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

  std::string tz;
  if (const char* value = getenv("TZ"); value != nullptr) {
    tz = std::string("TZ=") + value;
  }
  std::vector<char*> environment;
  if (!tz.empty()) {
    environment.push_back(tz.data());
  }
  environment.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};

  SpawnSetup setup(childEnd);
  pid_t pid = -1;
  int rc = setup.ok ? posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv,
                                  environment.data())
                    : EINVAL;
  ::close(childEnd);
  if (rc != 0) {
    *error = "cannot start the helper " + path + ": " + std::strerror(rc);
    ::close(pair[0]);
    return nullptr;
  }
  return std::unique_ptr<HelperProcess>(new HelperProcess(pid, pair[0]));
}

HelperProcess::~HelperProcess() { end(false); }

bool HelperProcess::idle() const {
  // An idle helper says nothing; readable or hung up means it died or broke the conversation.
  pollfd p{fd_, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

HelperProcess::Failure HelperProcess::send(const std::string& frame, Deadline deadline,
                                           std::string* error) {
  std::size_t done = 0;
  while (done < frame.size()) {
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
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return Failure::Broken;
    }
  }
  return Failure::None;
}

HelperProcess::Failure HelperProcess::readSome(Deadline deadline, std::string* error) {
  const auto spinUntil = spin::useful() ? std::chrono::steady_clock::now() + spin::kBudget
                                        : std::chrono::steady_clock::time_point();
  for (;;) {
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      stream_.append(chunk, static_cast<std::size_t>(got));
      return Failure::None;
    }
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
    if (std::chrono::steady_clock::now() < spinUntil) {
      spin::relax();
      continue;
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
  for (;;) {
    switch (stream_.next(message, error)) {
      case protocol::HelperStream::Next::Message:
        return Failure::None;
      case protocol::HelperStream::Next::Broken:
        return Failure::Broken;
      case protocol::HelperStream::Next::NeedMore:
        break;
    }
    if (Failure f = readSome(deadline, error); f != Failure::None) {
      return f;
    }
  }
}

std::string HelperProcess::end(bool waitFirst) {
  if (pid_ <= 0) {
    return "it had ended";
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  int status = 0;
  pid_t reaped = 0;
  if (waitFirst) {
    // A helper that closed its socket is exiting; give it 200 ms to say how.
    for (int i = 0; i < 200 && reaped == 0; ++i) {
      reaped = ::waitpid(pid_, &status, WNOHANG);
      if (reaped == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  if (reaped == 0) {
    ::kill(pid_, SIGKILL);
    do {
      reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
  }
  pid_ = -1;
  if (reaped < 0) {
    return "it ended (its status was collected elsewhere)";
  }
  if (WIFSIGNALED(status)) {
    return signalCause(WTERMSIG(status));
  }
  if (WIFEXITED(status)) {
    return "it exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return "it ended";
}

}  // namespace webproxy::pac
