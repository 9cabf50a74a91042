// SPDX-License-Identifier: MIT
// The busy wait before a socket read sleeps: never on a single processor the process may run
// on, and only while recent waits found their message within the budget.
#include "pac/spin.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace webproxy::pac {
namespace {

// A child confined to one processor (of a machine that has several) sees no use in spinning.
TEST(Spin, NeverSpinsWhereOnlyOneProcessorIsAllowed) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::size_t first = 0;
  while (!CPU_ISSET(first, &all)) {
    ++first;
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      _exit(2);
    }
    _exit(spin::processors() == 1 && !spin::useful() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(spin::processors(), CPU_COUNT(&all));
}

// After a wait that spun in vain the next ones sleep at once, more of them with each miss in a
// row; one wait that pays off opens the gate again.
TEST(Spin, SpinsOnlyWhileItPaysOff) {
  struct Case {
    const char* history;  // h: a wait that spun and found its message, m: one that missed
    std::string then;     // whether each of the next waits spins
  };
  const Case cases[] = {
      {"", "yyyy"},
      {"hhh", "yyyy"},
      {"m", "ny"},
      {"mm", "nnny"},
      {"mmm", "nnnnnnny"},
      {"mmmh", "yyyy"},
      {"mmmmmmmmmmmm", std::string(63, 'n') + "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.history);
    spin::Gate gate;
    for (const char* h = c.history; *h != '\0'; ++h) {
      while (!gate.open()) {
      }
      gate.record(*h == 'h');
    }
    std::string seen;
    for (std::size_t i = 0; i < c.then.size(); ++i) {
      seen += gate.open() ? 'y' : 'n';
    }
    EXPECT_EQ(seen, c.then);
  }
}

}  // namespace
}  // namespace webproxy::pac
