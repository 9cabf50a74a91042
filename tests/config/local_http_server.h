// SPDX-License-Identifier: MIT
// Test support: runs pac_server.py on loopback over a temporary directory of scripts.
#ifndef WEBPROXY_TESTS_CONFIG_LOCAL_HTTP_SERVER_H_
#define WEBPROXY_TESTS_CONFIG_LOCAL_HTTP_SERVER_H_

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "config/script_fetcher.h"

namespace webproxy::system::testing {

// The server (QVWEBPROXY_TEST_PYTHON running QVWEBPROXY_TEST_PAC_SERVER, both set by CMake) is
// started in the constructor and stopped, by its process id, in the destructor. With a PEM file
// (certificate and key) it speaks HTTPS; `arguments` go to the server as they are.
class LocalHttpServer {
 public:
  explicit LocalHttpServer(const std::string& tlsPem = {}, std::vector<std::string> arguments = {})
      : https_(!tlsPem.empty()) {
    char pattern[] = "/tmp/webproxy-pac-server-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string python = QVWEBPROXY_TEST_PYTHON, script = QVWEBPROXY_TEST_PAC_SERVER;
    if (https_) {
      arguments.insert(arguments.begin(), tlsPem);
      arguments.insert(arguments.begin(), "--tls");
    }
    std::vector<char*> argv{python.data(), script.data(), root_.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + python);
    }
    FILE* output = fdopen(out[0], "r");
    char line[64] = "";
    const bool read = output != nullptr && std::fgets(line, sizeof line, output) != nullptr;
    if (output != nullptr) std::fclose(output);
    if (!read || std::sscanf(line, "PORT %d", &port_) != 1) {
      stop();
      throw std::runtime_error("the test HTTP server did not start");
    }
  }
  ~LocalHttpServer() {
    stop();
    std::string command = "rm -rf '" + root_ + "'";
    if (std::system(command.c_str()) != 0)
      std::fprintf(stderr, "cannot remove %s\n", root_.c_str());
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }
  // Puts a file the server serves as /name.
  void serve(const std::string& name, const std::string& content) const {
    std::ofstream(root_ + "/" + name, std::ios::binary) << content;
  }
  const std::string& root() const { return root_; }
  // How many times the server was asked for `path`.
  int hits(const std::string& path) const {
    const detail::FetchResult result = detail::fetchScript(url("/_hits" + path));
    return result.ok ? std::stoi(result.text) : -1;
  }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  bool https_;
  std::string root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace webproxy::system::testing

#endif  // WEBPROXY_TESTS_CONFIG_LOCAL_HTTP_SERVER_H_
