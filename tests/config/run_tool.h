// SPDX-License-Identifier: MIT
// Runs a real tool (gsettings, kwriteconfig5) with an environment of the test's own.
#ifndef WEBPROXY_TESTS_CONFIG_RUN_TOOL_H_
#define WEBPROXY_TESTS_CONFIG_RUN_TOOL_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace webproxy::system::testing {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Whether a missing tool fails the test rather than skipping it (CI sets
// QVWEBPROXY_REQUIRE_TOOLS=1, where every tool is installed).
inline bool toolsRequired() {
  const char* value = std::getenv("QVWEBPROXY_REQUIRE_TOOLS");
  return value != nullptr && std::string(value) == "1";
}

// Starts `command` (an absolute path first) with exactly `variables` as its environment and
// `actions` applied to its descriptors; its pid, or -1 when it could not start.
inline pid_t spawnTool(const std::vector<std::string>& command, const Variables& variables,
                       const posix_spawn_file_actions_t* actions) {
  std::vector<std::string> texts;
  for (const auto& [name, value] : variables) {
    texts.push_back(std::string(name).append("=").append(value));
  }
  std::vector<char*> envp, argv;
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

// Runs `command` as spawnTool does, with its standard output discarded; its exit status, or -1
// when it could not run or did not exit.
inline int runTool(const std::vector<std::string>& command, const Variables& variables) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawnTool(command, variables, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace webproxy::system::testing

#endif  // WEBPROXY_TESTS_CONFIG_RUN_TOOL_H_
