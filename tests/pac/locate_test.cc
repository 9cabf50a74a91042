// SPDX-License-Identifier: MIT
// Where the engine finds its helper: an absolute path beside the library however the library
// was reached, never a relative one, never the build tree's from an installed copy, and a clear
// load failure when there is none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pac/pac_test.h"

namespace webproxy::pac {
namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  int status = -1;
  std::string output;
};

// The probe with its libraries from `libdir` before the build tree's.
ProbeRun probe(const fs::path& libdir, const std::string& argument = {}) {
  const std::string command = "LD_LIBRARY_PATH='" + libdir.string() + "' '" +
                              WEBPROXY_PAC_TEST_PROBE + "' " +
                              (argument.empty() ? "" : "'" + argument + "'") + " 2>&1";
  ProbeRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    run.output.append(buffer, got);
  }
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// An installed-looking tree: the library copied into <root>/<libdir>, and, when asked, the
// helper where an installation puts it relative to that.
class Installation {
 public:
  explicit Installation(bool withHelper) {
    char pattern[] = "/tmp/webproxy-locate-XXXXXX";
    root_ = mkdtemp(pattern);
    libdir_ = root_ / "usr/lib/deep";
    fs::create_directories(libdir_);
    library_ = libdir_ / WEBPROXY_PAC_TEST_LIBRARY_NAME;
    fs::copy_file(WEBPROXY_PAC_TEST_LIBRARY, library_);
    if (withHelper) {
      helper_ = (libdir_ / WEBPROXY_PAC_HELPER_FROM_LIBDIR).lexically_normal();
      fs::create_directories(helper_.parent_path());
      fs::copy_file(WEBPROXY_PAC_TEST_HELPER, helper_);
    }
  }
  ~Installation() { fs::remove_all(root_); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const fs::path& libdir() const { return libdir_; }
  const fs::path& library() const { return library_; }
  const fs::path& helper() const { return helper_; }

 private:
  fs::path root_, libdir_, library_, helper_;
};

TEST(Locate, AnInstalledCopyUsesTheHelperBesideIt) {
  Installation installed(true);
  const ProbeRun run = probe(installed.libdir());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "answered DIRECT\n");
}

// Without a helper beside it an installed copy fails to load, naming the path it looked for,
// rather than reaching into the build tree.
TEST(Locate, AnInstalledCopyWithoutItsHelperFailsToLoad) {
  Installation installed(false);
  const ProbeRun run = probe(installed.libdir());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("failed: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(installed.libdir().parent_path().parent_path().string()),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find(WEBPROXY_PAC_TEST_HELPER), std::string::npos) << run.output;
}

// A library whose own file is gone cannot tell where it lies: no relative guess, a clear cause.
TEST(Locate, ALibraryThatCannotFindItselfFailsToLoad) {
  Installation installed(true);
  const ProbeRun run = probe(installed.libdir(), installed.library().string());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("failed: cannot find the helper"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("./"), std::string::npos) << run.output;
}

TEST(Locate, AConfiguredPathMustBeAbsolute) {
  for (const char* configured : {"webproxy-pac-helper", "./webproxy-pac-helper", "../x/helper"}) {
    SCOPED_TRACE(configured);
    Options options = testing::quickOptions();
    options.helperPath = configured;
    std::string error;
    EXPECT_EQ(
        Engine::load("function FindProxyForURL() { return 'DIRECT'; }", "t.pac", options, &error),
        nullptr);
    EXPECT_NE(error.find("not an absolute path"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace webproxy::pac
