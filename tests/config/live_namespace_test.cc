// SPDX-License-Identifier: MIT
// A live source's auto-detection following a real network change, inside the namespaces
// in_namespace.sh sets up (run only through it): the wpad host is unreachable until an address
// is added to a new veth pair, and the companion's netlink watch then detects again by itself.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/describe.h"
#include "webproxy/system/system_proxies.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere else

namespace webproxy::system {
namespace {

constexpr const char* kAddress = "10.99.0.1";

class LiveNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("QVWEBPROXY_WPAD_ROOT");
    const char* server = std::getenv("QVWEBPROXY_TEST_PAC_SERVER_PATH");
    if (root == nullptr || server == nullptr) GTEST_SKIP() << "not inside in_namespace.sh";
    directory = std::string(root) + "/live";
    std::filesystem::create_directories(directory + "/wpad.corp.example");
    std::ofstream(directory + "/wpad.corp.example/wpad.dat")
        << "function FindProxyForURL(u, h) { return 'PROXY found.example:3128'; }\n";
    // wpad.corp.example (the search domain's) on an address no link has yet.
    std::ofstream(directory + "/hosts") << "127.0.0.1 localhost\n"
                                        << kAddress << " wpad.corp.example\n";
    ASSERT_EQ(::mount((directory + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    mounted = true;
    // The server listens there already, so that only the address decides.
    std::ofstream("/proc/sys/net/ipv4/ip_nonlocal_bind") << "1\n";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::string args[] = {
        QVWEBPROXY_TEST_PYTHON, server, directory, "--address", kAddress, "--port", "80"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                    args[4].data(), args[5].data(), args[6].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = posix_spawn(&serverPid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    FILE* lines = ::fdopen(out[0], "r");
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, lines) != nullptr;
    std::fclose(lines);
    ASSERT_TRUE(read);
    ASSERT_EQ(std::string(line), "PORT 80\n");
  }
  void TearDown() override {
    if (serverPid > 0) {
      ::kill(serverPid, SIGTERM);
      ::waitpid(serverPid, nullptr, 0);
    }
    static_cast<void>(std::system("ip link del v0 >/dev/null 2>&1"));
    if (mounted) ::umount("/etc/hosts");  // in_namespace.sh removes what it bound there
  }

  std::string directory;
  pid_t serverPid = -1;
  bool mounted = false;
};

TEST_F(LiveNamespace, DetectsAgainAfterTheNetworkSettles) {
  Options options;
  options.environment = std::map<std::string, std::string>{{"auto_proxy", ""}};
  // No retry of its own within the test: only the network change may fetch again.
  options.schedule.retries = {std::chrono::hours(1)};
  auto proxies = SystemProxies::create(options);
  Answer answer = proxies->lookup("http://a.example/");
  ASSERT_EQ(answer.failure, FailureKind::FetchFailed) << answer.message;
  EXPECT_EQ(testing::describe(answer.proxies), "DIRECT");
  const std::uint64_t before = proxies->generation();

  ASSERT_EQ(std::system("ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0 "
                        "&& ip link set v0 up && ip link set v1 up"),
            0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until &&
         proxies->lookup("http://a.example/").failure != FailureKind::None) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  answer = proxies->lookup("http://a.example/");
  EXPECT_EQ(answer.failure, FailureKind::None) << answer.message;
  EXPECT_EQ(testing::describe(answer.proxies), "PROXY found.example:3128");
  EXPECT_GT(proxies->generation(), before);
}

}  // namespace
}  // namespace webproxy::system
