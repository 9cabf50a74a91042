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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace webproxy::pac::testing {

// One process's /proc/<pid>/stat: its command name, then the fields after it.
struct ProcessStat {
  std::string command;              // without its parentheses, cut to 15 bytes by the kernel
  std::vector<std::string> fields;  // from the state on: [0] state, [1] parent, [3] session
};

// Empty when the process is gone.
inline std::optional<ProcessStat> readStat(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');  // the name may hold parentheses of its own
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  ProcessStat out;
  out.command = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) {
    out.fields.push_back(field);
  }
  return out;
}

// A field of a process's stat, counted as ProcessStat::fields are: the state as its letter, the
// others as numbers; -1 when the process is gone.
inline long statField(pid_t pid, std::size_t field) {
  const std::optional<ProcessStat> stat = readStat(std::to_string(pid));
  if (!stat || field >= stat->fields.size()) {
    return -1;
  }
  const std::string& value = stat->fields[field];
  return field == 0 ? static_cast<long>(value[0]) : std::atol(value.c_str());
}

enum class Zombies { Excluded, Included };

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

// The helper processes this process started (children of ours running the helper executable),
// spare or not. Zombies are the ones it has not reaped yet: included where a test checks that
// nothing is left unreaped.
inline std::vector<pid_t> allHelperChildren(Zombies zombies = Zombies::Excluded) {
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
    const std::optional<ProcessStat> stat = readStat(entry->d_name);
    if (!stat || stat->command.rfind("webproxy-pac-h", 0) != 0 || stat->fields.size() < 2) {
      continue;
    }
    const bool zombie = stat->fields[0] == "Z";
    if (std::atoi(stat->fields[1].c_str()) == getpid() &&
        (!zombie || zombies == Zombies::Included)) {
      pids.push_back(pid);
    }
  }
  closedir(proc);
  return pids;
}

// The helpers holding a script (sandboxed; a zombie, which shows no filter, counts when
// included), and the spare (not yet sandboxed).
inline std::vector<pid_t> helperChildren(Zombies zombies = Zombies::Excluded) {
  std::vector<pid_t> pids;
  for (pid_t pid : allHelperChildren(zombies)) {
    if (sandboxed(pid) || statField(pid, 0) == 'Z') {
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

inline int threadsOf(pid_t pid) {
  int count = 0;
  if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* entry = readdir(tasks)) {
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
  }
  return count;
}

inline int threadsOfThisProcess() { return threadsOf(getpid()); }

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
