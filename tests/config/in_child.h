// SPDX-License-Identifier: MIT
// A test's body run in a forked child, its text brought back through a pipe.
#ifndef WEBPROXY_TESTS_CONFIG_IN_CHILD_H_
#define WEBPROXY_TESTS_CONFIG_IN_CHILD_H_

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>

#include "config/run_tool.h"

namespace webproxy::system::testing {

// For what must not reach the test process: environment variables, namespaces, the state GLib
// keeps once per process. Returns what `body` returned, followed by how the child failed when it
// threw, was killed or could not write. The child ends with _exit, so nothing returns from it into
// the test program's own run.
inline std::string inForkedChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    close(fds[0]);
    std::string text;
    try {
      text = body();
    } catch (...) {
      _exit(3);
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t written = write(fds[1], text.data() + done, text.size() - done);
      if (written <= 0) _exit(2);
      done += static_cast<std::size_t>(written);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return text + "child failed (status " + std::to_string(status) + ")";
  }
  return text;
}

// Runs `body` in a forked child with `variables` added to its process environment (no thread
// runs in the child, so setenv is safe there).
inline std::string inChild(const Variables& variables, const std::function<std::string()>& body) {
  return inForkedChild([&] {
    for (const auto& [name, value] : variables) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    return body();
  });
}

}  // namespace webproxy::system::testing

#endif  // WEBPROXY_TESTS_CONFIG_IN_CHILD_H_
