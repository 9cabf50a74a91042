// SPDX-License-Identifier: MIT
// An engine across fork() and in a host that reaps children itself: a child never talks to or
// signals the helpers its parent started, and a helper reaped by someone else is never confused
// with the process that later gets its pid.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pac/pac_test.h"
#include "pac/processes.h"

// Under ThreadSanitizer: these children start threads after forking a process that has some,
// which it refuses by default.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the runtime's name
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace webproxy::pac {
namespace {

using testing::Diagnostics;
using testing::helperChildren;
using testing::mustLoad;
using testing::quickOptions;

const char kEcho[] = "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':1'; }";

// Evaluations in `threads` threads, each checking that its answers are its own; the number of
// wrong or failed answers.
int evaluateConcurrently(const Engine& engine, const std::string& prefix, int threads, int each,
                         const std::atomic<bool>* until = nullptr) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < each || (until != nullptr && !until->load()); ++i) {
        const std::string host = prefix + std::to_string(t) + "-" + std::to_string(i);
        const Evaluation e = engine.evaluate("http://" + host + "/");
        if (!e.ok() || e.answer != "PROXY " + host + ":1") {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : running) {
    thread.join();
  }
  return wrong;
}

// A child forked while its parent's threads evaluate gets answers of its own, from helpers of
// its own, and ending its engine leaves the parent's helper alone.
TEST(Fork, AChildUsesHelpersOfItsOwnAndLeavesItsParentsAlone) {
  Options options = quickOptions();
  Diagnostics diagnostics;
  diagnostics.attach(options);
  auto engine = mustLoad(kEcho, options);
  ASSERT_NE(engine, nullptr);
  const std::vector<pid_t> parentHelpers = helperChildren();
  ASSERT_EQ(parentHelpers.size(), 1u);

  std::atomic<bool> childDone{false};
  std::atomic<int> parentWrong{0};
  std::thread parentLoad(
      [&] { parentWrong = evaluateConcurrently(*engine, "p", 3, 200, &childDone); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // a deadlock shows as SIGALRM
    const int wrong = evaluateConcurrently(*engine, "c", 2, 250);
    const bool ownHelper = helperChildren().size() == 1;
    engine.reset();
    _exit(wrong == 0 && ownHelper ? 0 : (wrong > 0 ? 10 : 11));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  childDone = true;
  parentLoad.join();
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the child got wrong answers; 11: no helper of its own";
  EXPECT_EQ(parentWrong, 0);
  EXPECT_EQ(evaluateConcurrently(*engine, "q", 2, 20), 0);
  EXPECT_EQ(helperChildren(), parentHelpers);
  EXPECT_TRUE(diagnostics.seen().empty()) << diagnostics.seen()[0].message;
}

// A child that only destroys the engine it inherited, without evaluating.
TEST(Fork, DestroyingAnInheritedEngineSignalsNothing) {
  auto engine = mustLoad(kEcho);
  ASSERT_NE(engine, nullptr);
  const std::vector<pid_t> parentHelpers = helperChildren();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);
    engine.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(helperChildren(), parentHelpers);
  EXPECT_EQ(engine->evaluate("http://a/").answer, "PROXY a:1");
}

void reapEverything(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

enum class Reaping { Handler, Ignored };

// The pid, as this pid namespace numbers it, of this process's helper holding a script (under
// its filter), or of its spare (not yet); 0 when there is none.
// /proc is the outer namespace's, so this process and its children are found under their
// outer pids, and a child's status gives both.
pid_t helperInThisNamespace(bool holdingScript = true) {
  char self[32] = {};
  if (readlink("/proc/self", self, sizeof self - 1) <= 0) {
    return 0;
  }
  DIR* proc = opendir("/proc");
  pid_t found = 0;
  while (proc != nullptr && found == 0) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) {
      break;
    }
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    std::string name;
    std::string parent;
    std::string inner;
    bool filtered = false;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) {
        name = line;
      } else if (line.rfind("PPid:", 0) == 0) {
        parent = line.substr(line.find_first_not_of(" \t", 5));
      } else if (line.rfind("NSpid:", 0) == 0) {
        inner = line.substr(line.find_last_of(" \t") + 1);
      } else if (line.rfind("Seccomp:", 0) == 0) {
        filtered = line.find('2') != std::string::npos;
      }
    }
    if (name.find("webproxy-pac-h") != std::string::npos && parent == self && !inner.empty() &&
        filtered == holdingScript) {
      found = static_cast<pid_t>(std::atoi(inner.c_str()));
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return found;
}

// A child with the pid `wanted` of this pid namespace (0 in the child, -1 on failure): through
// ns_last_pid where /proc/sys is writable, else clone3's set_tid.
pid_t forkWithPid(pid_t wanted) {
  // clone3 asks for the pid itself; writing ns_last_pid and forking, where clone3 cannot, races
  // with the engine's thread starting a replacement helper, so the caller checks and retries.
  pid_t tid = wanted;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
  args.set_tid_size = 1;
  const auto cloned = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
  if (cloned >= 0) {
    return cloned;
  }
  if (FILE* last = fopen("/proc/sys/kernel/ns_last_pid", "w")) {
    const bool set = fprintf(last, "%d", wanted - 1) > 0;
    if (fclose(last) == 0 && set) {
      return fork();
    }
  }
  return -1;
}

// Runs as the first process of a fresh pid namespace, where a new process may ask for its pid.
// Kills the helper behind the engine's back, lets the host's SIGCHLD disposition reap it, starts an
// unrelated child that gets its pid again, then uses and ends the engine. Exit status: 0 when that
// child survived and the engine answered; otherwise which step failed.
int recycleTheHelpersPid(Reaping reaping) {
  struct sigaction action {};
  action.sa_handler = reaping == Reaping::Handler ? reapEverything : SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &action, nullptr);
  auto engine = mustLoad(kEcho);
  if (!engine || engine->evaluate("http://a/").answer != "PROXY a:1") {
    return 2;
  }
  // The spare goes first: its start, or the threads it starts, could take the victim's pid.
  pid_t spare = 0;
  for (int i = 0; i < 2000 && (spare = helperInThisNamespace(false)) == 0; ++i) {
    usleep(1000);
  }
  if (spare <= 1 || kill(spare, SIGKILL) != 0) {
    return 9;
  }
  for (int i = 0; i < 2000 && kill(spare, 0) == 0; ++i) {
    usleep(1000);
    if (reaping == Reaping::Handler) {
      reapEverything(0);
    }
  }
  const pid_t helper = helperInThisNamespace();
  if (helper <= 1 || kill(helper, SIGKILL) != 0) {
    return 3;
  }
  for (int i = 0; i < 2000 && kill(helper, 0) == 0; ++i) {
    usleep(1000);
    if (reaping == Reaping::Handler) {
      reapEverything(0);  // as the handler does, for sanitizers that hold signals back
    }
  }
  if (kill(helper, 0) == 0) {
    return 4;  // never reaped
  }
  pid_t victim = -1;
  for (int attempt = 0; attempt < 20 && victim != helper; ++attempt) {
    if (victim > 0) {
      kill(victim, SIGKILL);  // another pid: the replacement helper's start came between
    }
    victim = forkWithPid(helper);
    if (victim == 0) {
      for (;;) {
        syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);  // sleeps; no library state needed
      }
    }
    if (victim < 0) {
      return 5;
    }
  }
  if (victim != helper) {
    return 6;
  }
  const bool answered = engine->evaluate("http://b/").answer == "PROXY b:1";
  engine.reset();
  const bool survived = kill(victim, 0) == 0;
  kill(victim, SIGKILL);
  if (!answered) {
    return 7;
  }
  return survived ? 0 : 8;
}

TEST(Fork, AReapedHelpersPidIsNeverSignalledOnceReused) {
  for (Reaping reaping : {Reaping::Handler, Reaping::Ignored}) {
    SCOPED_TRACE(reaping == Reaping::Handler ? "a handler that reaps every child" : "SIG_IGN");
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
      alarm(30);
      if (unshare(CLONE_NEWPID) != 0) {
        _exit(20);
      }
      const pid_t first = fork();  // pid 1 of the new namespace
      if (first == 0) {
        _exit(recycleTheHelpersPid(reaping));
      }
      int status = 0;
      if (first < 0 || waitpid(first, &status, 0) != first) {
        _exit(21);
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 22);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "8: the engine killed the process that reused its helper's pid; 7: no answer; 9: no "
           "spare";
  }
}

}  // namespace
}  // namespace webproxy::pac
