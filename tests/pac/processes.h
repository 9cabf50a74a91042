// SPDX-License-Identifier: MIT
// What the PAC tests read of processes: this process's helpers and threads, from /proc.
#ifndef WEBPROXY_TESTS_PAC_PROCESSES_H_
#define WEBPROXY_TESTS_PAC_PROCESSES_H_

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace webproxy::pac::testing {

// Whether a process runs under a seccomp filter: a helper enters its sandbox when it gets its
// script, so an unfiltered helper of ours is the process's spare.
inline bool sandboxed(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Seccomp:", 0) == 0) {
      return line.find('2') != std::string::npos;
    }
  }
  return false;
}

// The live helper processes this process started (children of ours running the helper
// executable), spare or not.
inline std::vector<pid_t> allHelperChildren() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return pids;
  }
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) {
      continue;
    }
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(webproxy-pac-h") == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state != 'Z') {
      pids.push_back(pid);
    }
  }
  closedir(proc);
  return pids;
}

// The helpers holding a script (sandboxed), and the spare (not yet).
inline std::vector<pid_t> helperChildren() {
  std::vector<pid_t> pids;
  for (pid_t pid : allHelperChildren()) {
    if (sandboxed(pid)) {
      pids.push_back(pid);
    }
  }
  return pids;
}
inline std::vector<pid_t> spareChildren() {
  std::vector<pid_t> pids;
  for (pid_t pid : allHelperChildren()) {
    if (!sandboxed(pid)) {
      pids.push_back(pid);
    }
  }
  return pids;
}

inline int threadsOfThisProcess() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
  }
  return count;
}

// Waits up to `limit` for `condition`; whether it came true.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace webproxy::pac::testing

#endif  // WEBPROXY_TESTS_PAC_PROCESSES_H_
