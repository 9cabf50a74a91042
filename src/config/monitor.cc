// SPDX-License-Identifier: MIT
// The system companion's thread: epoll over inotify, an eventfd and a network descriptor, with
// the debounce of settings bursts and the settle time of network changes as its deadlines.
#include "config/monitor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace webproxy::system::detail {

namespace {

// IN_ONLYDIR makes adding a watch fail with ENOTDIR when the path is no directory, which watchAll
// answers by climbing one level.
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                           IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR;

// stat follows symbolic links, and a failure of any kind counts as no directory.
bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "/a/b/c" -> "/a/b"; "/a" -> "/".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b//" becomes "/a/b" and "/" stays. With a slash left at the end, lastComponent would give an
// empty name that matches no entry.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// On failure the result is null and the reason goes to *error, which must not be null; the
// destructor then closes whatever was opened.
std::unique_ptr<Monitor> Monitor::start(Client& client, Network network, Timing timing,
                                        std::string* error) {
  std::unique_ptr<Monitor> monitor(new Monitor(client, std::move(network), timing));
  auto fail = [&](const char* what) {
    *error = std::string(what) + ": " + std::strerror(errno);
    return nullptr;
  };
  monitor->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (monitor->epoll_ < 0) return fail("epoll_create1");
  monitor->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (monitor->inotify_ < 0) return fail("inotify_init1");
  monitor->event_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (monitor->event_ < 0) return fail("eventfd");
  for (const int fd : {monitor->inotify_, monitor->event_, monitor->network_.fd}) {
    if (fd < 0) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(monitor->epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return fail("epoll_ctl");
  }
  // The first watches are made before start returns: a change right after it is seen.
  monitor->watchAll();
  // The thread keeps the plain pointer, which stays valid while ownership moves to the caller. It
  // starts last, so run() finds descriptors and watches in place.
  Monitor* self = monitor.get();
  monitor->thread_ = std::make_unique<std::thread>([self] { self->run(); });
  return monitor;
}

Monitor::Monitor(Client& client, Network network, Timing timing)
    : client_(client), network_(std::move(network)), timing_(timing) {}

// The flag is set before the poke; the other way round, the thread could wake, see no stop and
// sleep again. A second call does nothing. It must not run on the monitor's own thread, which
// cannot join itself.
void Monitor::stop() {
  if (thread_ && thread_->joinable()) {
    stop_.store(true);
    poke();
    thread_->join();
  }
}

Monitor::~Monitor() {
  stop();
  for (const int fd : {epoll_, inotify_, event_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Closes the descriptors without waking or joining the thread; the -1 keeps the destructor from
// closing a number reused since.
void Monitor::abandon() {
  for (int* fd : {&epoll_, &inotify_, &event_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Several pokes may merge into one wakeup, so the reason for waking is left in an atomic
// beforehand.
void Monitor::poke() const {
  const std::uint64_t one = 1;
  // A full counter (never in practice) still wakes the thread.
  static_cast<void>(::write(event_, &one, sizeof one));
}

void Monitor::signal(unsigned tags) {
  signaled_.fetch_or(tags);
  poke();
}

// Only a flag is set, because after start the watch list belongs to the thread, which rebuilds it
// in run().
void Monitor::rewatch() {
  rewatch_.store(true);
  poke();
}

// Without a flag, the wakeup just makes run() ask the client for its next due time again.
void Monitor::wake() { poke(); }

void Monitor::watchAll() {
  for (const Watch& watch : watches_) {
    // The same descriptor may stand for several entries; the second removal fails harmlessly.
    ::inotify_rm_watch(inotify_, watch.wd);
  }
  watches_.clear();
  for (const WatchedFile& file : client_.watchedFiles()) {
    std::string directory = withoutTrailingSlashes(file.directory);
    if (directory.empty() || directory.front() != '/') continue;
    std::string name = file.name;
    bool parent = false;
    // A directory that does not exist yet: watch the nearest one that does, for the next
    // component on the way; its creation makes a new set of watches.
    // A directory removed between the look and the watch: one level up again.
    for (;;) {
      // If "/home/u/.config" is missing, "/home/u/.config/app" is watched as name ".config" in
      // "/home/u", with parent set.
      while (!isDirectory(directory) && directory != "/") {
        name = lastComponent(directory);
        directory = parentOf(directory);
        parent = true;
      }
      // inotify gives one descriptor per directory, so files sharing a directory get separate
      // entries with an equal wd.
      const int wd = ::inotify_add_watch(inotify_, directory.c_str(), kDirectoryEvents);
      if (wd >= 0) {
        watches_.push_back(Watch{wd, name, file.tag, parent});
        break;
      }
      // Any other error, such as an exhausted watch limit, leaves this file without a watch until
      // the next watchAll.
      if ((errno != ENOENT && errno != ENOTDIR) || directory == "/") break;
      name = lastComponent(directory);
      directory = parentOf(directory);
      parent = true;
    }
  }
}

void Monitor::readInotify(Clock::time_point now) {
  alignas(inotify_event) char buffer[4096];
  unsigned tags = 0;
  bool again = false;
  for (;;) {
    const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
    if (length <= 0) break;
    for (ssize_t at = 0; at < length;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // Events were lost and it is unknown which, so every tag counts as changed.
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        for (const Watch& watch : watches_) tags |= watch.tag;
        again = true;
        continue;
      }
      const std::string_view eventName =
          event.len > 0 ? std::string_view(name, ::strnlen(name, event.len)) : std::string_view();
      for (const Watch& watch : watches_) {
        if (watch.wd != event.wd) continue;
        // These events concern the watched directory itself and carry no name to compare.
        const bool self = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
        if (self || eventName == watch.name) {
          tags |= watch.tag;
          // The way to the file changed (a directory made, removed or moved): watch anew.
          again = again || self || watch.parent;
        }
      }
    }
  }
  // Left until the queue is drained, since watchAll replaces the list the loops above walk
  // through.
  if (again) watchAll();
  if (tags != 0) {
    if (pending_ == 0) firstEvent_ = now;
    pending_ |= tags;
    lastEvent_ = now;
  }
}

void Monitor::run() {
  while (!stop_.load()) {
    Clock::time_point now = Clock::now();
    // Each event postpones delivery by settle, but no further than settleMost after the first.
    // With 100 ms and 500 ms, events every 50 ms are delivered at 500 ms.
    const Clock::time_point filesDue =
        pending_ == 0 ? Clock::time_point::max()
                      : std::min(lastEvent_ + timing_.settle, firstEvent_ + timing_.settleMost);
    const Clock::time_point due =
        std::min({filesDue, networkDue_, std::max(client_.nextDue(), quietUntil_)});
    int timeout = -1;
    if (due != Clock::time_point::max()) {
      // Rounded up: 0.4 ms cut to 0 would spin until the deadline. The cap of an hour keeps the
      // value within int; waking early only recomputes the deadlines.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, std::int64_t{60} * 60 * 1000));
    }
    epoll_event events[4];
    const int ready = ::epoll_wait(epoll_, events, 4, timeout);
    // An interrupted wait goes on with ready at -1, hence the max below; any other error ends the
    // thread.
    if (ready < 0 && errno != EINTR) break;
    now = Clock::now();
    for (int i = 0; i < std::max(ready, 0); ++i) {
      const int fd = events[i].data.fd;
      if (fd == event_) {
        std::uint64_t count = 0;
        // Reading resets the counter; otherwise epoll would report it again at once.
        static_cast<void>(::read(event_, &count, sizeof count));
      } else if (fd == inotify_) {
        readInotify(now);
      } else if (fd == network_.fd && network_.drain && network_.drain()) {
        // Each further change restarts this wait, which has no upper bound like settleMost.
        networkDue_ = now + timing_.networkSettle;
      }
    }
    if (stop_.load()) break;
    // The flag is cleared before the work, so a request arriving meanwhile causes another round.
    if (rewatch_.exchange(false)) watchAll();
    if (const unsigned tags = signaled_.exchange(0); tags != 0) {
      if (pending_ == 0) firstEvent_ = now;
      pending_ |= tags;
      lastEvent_ = now;
    }
    if (pending_ != 0 &&
        now >= std::min(lastEvent_ + timing_.settle, firstEvent_ + timing_.settleMost)) {
      const unsigned tags = std::exchange(pending_, 0u);
      client_.filesChanged(tags);
    }
    // The clock is read afresh because filesChanged may have taken time.
    if (networkDue_ != Clock::time_point::max() && Clock::now() >= networkDue_) {
      networkDue_ = Clock::time_point::max();
      client_.networkSettled();
    }
    if (Clock::now() >= client_.nextDue() && Clock::now() >= quietUntil_) {
      client_.runDue();
      // A timer that stays due after its run would spin the thread: it waits a second.
      if (Clock::now() >= client_.nextDue()) quietUntil_ = Clock::now() + std::chrono::seconds(1);
    }
  }
}

}  // namespace webproxy::system::detail
