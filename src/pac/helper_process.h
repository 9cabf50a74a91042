// SPDX-License-Identifier: MIT
// One helper process as the host sees it: started, spoken to within deadlines, killed.
#ifndef WEBPROXY_SRC_PAC_HELPER_PROCESS_H_
#define WEBPROXY_SRC_PAC_HELPER_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "pac/protocol.h"
#include "pac/spin.h"

namespace webproxy::pac {

using Deadline = std::chrono::steady_clock::time_point;

// The descriptors of a set of helpers, kept so that a forked child can close the ones it
// inherited without touching anything a lock guards: another thread of the parent may have
// held that lock at the fork. Lock-free; a descriptor is listed after it is opened and unlisted
// before it is closed, so a listed one is always open in the child's copy of the table.
class DescriptorList {
 public:
  explicit DescriptorList(std::size_t capacity);
  void add(int fd);
  void remove(int fd);
  // Closes every listed descriptor, each at most once however many threads call it.
  void closeAll();

 private:
  std::size_t capacity_;
  std::unique_ptr<std::atomic<int>[]> slots_;
};

class HelperProcess {
 public:
  enum class Failure { None, Timeout, Broken };

  // Starts `path` with one end of a new socket pair as its descriptor 3, /dev/null as 0-2, no
  // other descriptor, default signal handling and an environment of TZ alone (when the host has
  // it), and opens a pidfd for it at once: it is signalled and waited for through that alone,
  // so a pid that someone else reaped and the system gave to another process is never used.
  // Lists its descriptors in `descriptors` (when not null). Returns null and sets *error when
  // it cannot.
  static std::unique_ptr<HelperProcess> start(const std::string& path, DescriptorList* descriptors,
                                              std::string* error);

  // The host's time zone as start() passes it on: "TZ=value", or empty when TZ is unset.
  static std::string zone();

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Ends the process as end(false) does.
  ~HelperProcess();

  // Writes a whole frame by `deadline`. On failure sets *error and returns why.
  Failure send(const std::string& frame, Deadline deadline, std::string* error);
  // Reads the next message by `deadline`, checked as protocol.h says. The deadline is looked at
  // before every message, buffered or not: a helper that keeps the socket full is still stopped.
  Failure receive(Deadline deadline, protocol::HelperMessage* message, std::string* error);

  // Whether a whole frame is buffered, so that receive() takes it without a system call.
  bool hasBuffered() const { return stream_.complete(); }

  // Whether the process waits for the host's next message, as a helper between evaluations
  // should: false when it has died or sent something unasked.
  bool idle() const;

  // Sends SIGKILL and nothing else, from any thread while another talks to it: the other's
  // wait then ends as the socket hangs up. Harmless once the process has ended.
  void interrupt() const;

  // Kills the process (when alive) and collects it, then returns how it ended, e.g. "it was
  // killed by signal 31 (SIGSYS: a forbidden system call)"; `waitFirst` gives a process that
  // closed its socket a moment to exit by itself, so its own cause is reported. In a process
  // other than the one that started it (a forked child), it only closes the descriptors.
  std::string end(bool waitFirst);

  // Moves its descriptors from the list they are in to `descriptors`: a spare helper passing to
  // the engine that takes it. A child forked between the two keeps them open, and nothing more.
  void relist(DescriptorList* descriptors);

 private:
  HelperProcess(int pidfd, int fd, DescriptorList* descriptors);
  Failure readSome(Deadline deadline, std::string* error);
  void closeSocket();

  const pid_t owner_;  // the process that started it
  const int pidfd_;
  int fd_;
  bool ended_ = false;
  DescriptorList* descriptors_;
  spin::Gate spinGate_;
  protocol::HelperStream stream_;
};

}  // namespace webproxy::pac

#endif  // WEBPROXY_SRC_PAC_HELPER_PROCESS_H_
