// SPDX-License-Identifier: MIT
// One helper process as the host sees it: started, spoken to within deadlines, killed.
#ifndef WEBPROXY_SRC_PAC_HELPER_PROCESS_H_
#define WEBPROXY_SRC_PAC_HELPER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "pac/protocol.h"

namespace webproxy::pac {

using Deadline = std::chrono::steady_clock::time_point;

class HelperProcess {
 public:
  enum class Failure { None, Timeout, Broken };

  // Starts `path` with one end of a new socket pair as its descriptor 3, /dev/null as 0-2, no
  // other descriptor, default signal handling and an environment of TZ alone (when the host has
  // it). Returns null and sets *error when it cannot.
  static std::unique_ptr<HelperProcess> start(const std::string& path, std::string* error);

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Kills the process and reaps it.
  ~HelperProcess();

  // Writes a whole frame by `deadline`. On failure sets *error and returns why.
  Failure send(const std::string& frame, Deadline deadline, std::string* error);
  // Reads the next message by `deadline`, checked as protocol.h says.
  Failure receive(Deadline deadline, protocol::HelperMessage* message, std::string* error);

  // Whether the process waits for the host's next message, as a helper between evaluations
  // should: false when it has died or sent something unasked.
  bool idle() const;

  // Kills the process (when alive) and returns how it ended, e.g. "it was killed by signal 31
  // (SIGSYS: a forbidden system call)"; `waitFirst` gives a process that closed its socket a
  // moment to exit by itself, so its own cause is reported.
  std::string end(bool waitFirst);

 private:
  HelperProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  Failure readSome(Deadline deadline, std::string* error);

  pid_t pid_;
  int fd_;
  protocol::HelperStream stream_;
};

}  // namespace webproxy::pac

#endif  // WEBPROXY_SRC_PAC_HELPER_PROCESS_H_
