// SPDX-License-Identifier: MIT
// How soon a GnomeWatch hears of a write: from the start of `gsettings set` to the watch's
// callback, the median of 20 writes, beside the gsettings process's own run time. Run it on a
// session bus with dconf and a configuration home of its own:
//   export c=$(mktemp -d) r=$(mktemp -d) GSETTINGS_BACKEND=dconf
//   XDG_CONFIG_HOME=$c HOME=$c XDG_RUNTIME_DIR=$r dbus-run-session -- <build>/bench/<this program>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/gnome_watch.h"

extern char** environ;  // NOLINT

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

int main() {
  namespace detail = webproxy::system::detail;
  std::string told;
  std::optional<detail::GnomeSettings> settings =
      detail::readGsettings([&](const std::string& message) { told = message; });
  if (!settings) {
    std::fprintf(stderr, "%s\n", told.c_str());
    return 1;
  }
  // A write of the value already there is not signalled: every write changes the mode.
  const bool manualFirst = settings->mode != "manual";
  std::mutex mutex;
  std::condition_variable heard;
  Clock::time_point last{};
  auto watch = detail::GnomeWatch::start([&] {
    std::lock_guard<std::mutex> lock(mutex);
    last = Clock::now();
    heard.notify_all();
  });
  if (!watch) {
    std::fprintf(stderr, "no watch\n");
    return 1;
  }
  std::vector<double> toCallback, toExit;
  for (int i = 0; i < 21; ++i) {  // the first one warms the service up and is not counted
    std::string tool = "/usr/bin/gsettings", set = "set", schema = "org.gnome.system.proxy",
                key = "mode", value = (i % 2 == 0) == manualFirst ? "manual" : "none";
    char* argv[] = {tool.data(), set.data(), schema.data(), key.data(), value.data(), nullptr};
    Clock::time_point start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "cannot run gsettings\n");
      return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Clock::time_point exited = Clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    if (!heard.wait_for(lock, std::chrono::seconds(10), [&] { return last > start; })) {
      std::fprintf(stderr, "write %d never heard of\n", i);
      return 1;
    }
    if (i > 0) {
      toCallback.push_back(milliseconds(last - start));
      toExit.push_back(milliseconds(exited - start));
    }
  }
  std::printf("gsettings set -> callback: median %.2f ms (min %.2f, max %.2f) over %zu writes\n",
              median(toCallback), *std::min_element(toCallback.begin(), toCallback.end()),
              *std::max_element(toCallback.begin(), toCallback.end()), toCallback.size());
  std::printf("gsettings set's own run time: median %.2f ms\n", median(toExit));
  return 0;
}
