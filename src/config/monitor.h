// SPDX-License-Identifier: MIT
// The system companion's thread: one epoll loop over inotify, an eventfd, a network descriptor
// and deadlines, telling its client when a watched file settled, the network settled or a
// timer is due.
#ifndef WEBPROXY_SRC_CONFIG_MONITOR_H_
#define WEBPROXY_SRC_CONFIG_MONITOR_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace webproxy::system::detail {

using Clock = std::chrono::steady_clock;

// A file watched through its directory (editors and KConfig write a new file and rename it
// over the old one, which a watch of the file itself would not survive). `tag` is one bit,
// reported back when the file changes.
struct WatchedFile {
  std::string directory;
  std::string name;
  unsigned tag = 0;
};

class Monitor {
 public:
  // Called on the monitor's thread, one at a time, never with a lock of the monitor held.
  class Client {
   public:
    virtual ~Client() = default;
    // What to watch; asked at start and after rewatch().
    virtual std::vector<WatchedFile> watchedFiles() = 0;
    // Files of these tags (or signal()s of them) changed, and the burst settled.
    virtual void filesChanged(unsigned tags) = 0;
    // The network changed, and stayed unchanged for networkSettle since.
    virtual void networkSettled() = 0;
    // The next timer of the client (Clock::time_point::max() for none) and its run.
    virtual Clock::time_point nextDue() = 0;
    virtual void runDue() = 0;
  };

  // A source of network change events: a descriptor to poll and a function that reads what is
  // pending and says whether it held a change.
  struct Network {
    int fd = -1;
    std::function<bool()> drain;
  };

  struct Timing {
    std::chrono::milliseconds settle{250};      // after the last event of a burst
    std::chrono::milliseconds settleMost{750};  // after the first, while a burst goes on
    std::chrono::milliseconds networkSettle{2000};
  };

  // Starts the thread. Null with *error set when the descriptors cannot be made. `client`
  // must outlive the monitor.
  static std::unique_ptr<Monitor> start(Client& client, Network network, Timing timing,
                                        std::string* error);
  // Stops the thread and waits for it (once; also from the destructor). Not from the thread.
  void stop();
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // From any thread: as if files of `tags` changed now.
  void signal(unsigned tags);
  // From any thread: ask the client's watchedFiles() again.
  void rewatch();
  // From any thread: the client's nextDue() may be earlier than the thread thinks.
  void wake();
  // In a child of fork(), where the thread does not exist: closes the descriptors. The monitor
  // must then never be destroyed (its destructor would wait for the thread).
  void abandon();

 private:
  Monitor(Client& client, Network network, Timing timing);
  void run();
  void watchAll();
  void readInotify(Clock::time_point now);
  void poke() const;

  struct Watch {
    int wd = -1;
    std::string name;  // the file's name, or the next directory on the way to its directory
    unsigned tag = 0;
    bool parent = false;  // watches an ancestor that exists while the directory does not
  };

  Client& client_;
  Network network_;
  Timing timing_;
  int epoll_ = -1;
  int inotify_ = -1;
  int event_ = -1;
  std::vector<Watch> watches_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> rewatch_{false};
  std::atomic<unsigned> signaled_{0};
  unsigned pending_ = 0;
  Clock::time_point firstEvent_{};
  Clock::time_point lastEvent_{};
  Clock::time_point networkDue_ = Clock::time_point::max();
  Clock::time_point quietUntil_{};
  std::unique_ptr<std::thread> thread_;
};

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_MONITOR_H_
