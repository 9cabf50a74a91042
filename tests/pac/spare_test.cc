// SPDX-License-Identifier: MIT
// The process's spare helper: the next engine loads its script into a helper started before it,
// another spare takes its place, and a forked child never uses its parent's.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "pac/pac_test.h"
#include "pac/processes.h"

// Under ThreadSanitizer: the child starts threads after forking a process that has some.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the runtime's name
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace webproxy::pac {
namespace {

using testing::Diagnostics;
using testing::eventually;
using testing::helperChildren;
using testing::mustLoad;
using testing::quickOptions;
using testing::sandboxed;
using testing::spareChildren;

const char kFirst[] = "function FindProxyForURL(url, host) { return 'PROXY first:1'; }";
const char kSecond[] = "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':2'; }";

// The one spare once it has started; 0 when there is none (or more than one).
pid_t theSpare() {
  pid_t spare = 0;
  eventually([&] {
    const std::vector<pid_t> spares = spareChildren();
    spare = spares.size() == 1 ? spares[0] : 0;
    return spare != 0;
  });
  return spare;
}

// Whether a child of ours has died with every thread (the last one out closes its socket).
bool ended(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  int threads = 0;
  if (DIR* tasks = opendir((dir + "/task").c_str())) {
    while (const dirent* entry = readdir(tasks)) {
      threads += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
  }
  return line.find(") Z") != std::string::npos && threads <= 1;
}

bool contains(const std::vector<Diagnostic>& seen, const std::string& text) {
  return std::any_of(seen.begin(), seen.end(), [&](const Diagnostic& d) {
    return d.message.find(text) != std::string::npos;
  });
}

// The first engine leaves a spare behind; the second runs its script in that very process (it
// gets sandboxed, and killing it is what the second engine, and only it, notices), and a new
// spare waits for the engine after.
TEST(Spare, TheNextEngineLoadsIntoTheSpareAndAnotherTakesItsPlace) {
  EXPECT_TRUE(spareChildren().empty());  // none before a first engine
  Diagnostics firstSeen;
  Options firstOptions = quickOptions();
  firstSeen.attach(firstOptions);
  auto first = mustLoad(kFirst, firstOptions);
  ASSERT_NE(first, nullptr);
  const pid_t spare = theSpare();
  ASSERT_NE(spare, 0);
  EXPECT_FALSE(sandboxed(spare));

  Diagnostics secondSeen;
  Options secondOptions = quickOptions();
  secondSeen.attach(secondOptions);
  auto second = mustLoad(kSecond, secondOptions);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->evaluate("http://a.example/").answer, "PROXY a.example:2");
  EXPECT_TRUE(sandboxed(spare));
  EXPECT_EQ(helperChildren().size(), 2u);
  const pid_t next = theSpare();
  EXPECT_NE(next, 0);
  EXPECT_NE(next, spare);

  ASSERT_EQ(kill(spare, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ended(spare); }));
  const Evaluation again = second->evaluate("http://b.example/");
  EXPECT_EQ(again.answer, "PROXY b.example:2") << again.error;
  EXPECT_TRUE(contains(secondSeen.seen(), "an idle helper ended"));
  EXPECT_EQ(first->evaluate("http://c.example/").answer, "PROXY first:1");
  EXPECT_TRUE(firstSeen.seen().empty()) << firstSeen.seen()[0].message;
}

// A helper replacing one a timeout killed comes from the spare too, and never more than one
// spare waits however many engines load.
TEST(Spare, ReplacementsUseItAndOnlyOneWaits) {
  Options options = quickOptions();
  options.evaluationTimeout = std::chrono::milliseconds(100);
  std::vector<std::unique_ptr<Engine>> engines;
  for (int i = 0; i < 4; ++i) {
    engines.push_back(mustLoad(
        "function FindProxyForURL(url, host) { if (host == 'loop') for (;;) {} return 'DIRECT'; }",
        options));
    ASSERT_NE(engines.back(), nullptr);
  }
  const pid_t spare = theSpare();
  ASSERT_NE(spare, 0);
  EXPECT_EQ(engines[0]->evaluate("http://loop/").status, Status::Timeout);
  EXPECT_TRUE(eventually([&] { return sandboxed(spare); }));
  EXPECT_TRUE(eventually([&] { return helperChildren().size() == 4; }));
  EXPECT_EQ(engines[0]->evaluate("http://a/").answer, "DIRECT");
  EXPECT_NE(theSpare(), 0);
  EXPECT_EQ(spareChildren().size(), 1u);
}

// A child forked while a spare waits loads its engine into a helper of its own, and leaves the
// spare to its parent, whose next engine still takes it.
TEST(Spare, AForkedChildLeavesItsParentsSpareAlone) {
  auto first = mustLoad(kFirst);
  ASSERT_NE(first, nullptr);
  const pid_t spare = theSpare();
  ASSERT_NE(spare, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // a deadlock shows as SIGALRM
    auto own = mustLoad(kSecond);
    const bool answered = own && own->evaluate("http://a.example/").answer == "PROXY a.example:2";
    const bool ownHelper = helperChildren().size() == 1;
    const bool ownSpare = theSpare() != 0;  // a child of the child: the parent's is not
    _exit(!answered ? 10 : !ownHelper ? 11 : !ownSpare ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: wrong answer; 11: no helper of its own; 12: no spare";
  EXPECT_FALSE(sandboxed(spare));
  EXPECT_EQ(spareChildren(), std::vector<pid_t>{spare});
  auto second = mustLoad(kSecond);
  ASSERT_NE(second, nullptr);
  const Evaluation again = second->evaluate("http://b.example/");
  EXPECT_EQ(again.answer, "PROXY b.example:2") << again.error;
  EXPECT_TRUE(sandboxed(spare));
  EXPECT_EQ(first->evaluate("http://c.example/").answer, "PROXY first:1");
}

}  // namespace
}  // namespace webproxy::pac
