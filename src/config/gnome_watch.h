// SPDX-License-Identifier: MIT
// Change notifications for GNOME's proxy settings, delivered on the GSettings thread.
#ifndef WEBPROXY_SRC_CONFIG_GNOME_WATCH_H_
#define WEBPROXY_SRC_CONFIG_GNOME_WATCH_H_

#include <cstdint>
#include <functional>
#include <memory>

namespace webproxy::system::detail {

// Watches org.gnome.system.proxy and its child schemas (http, https, ftp, socks) through
// GSettings. The settings objects live on one thread per process that runs a GMainContext of its
// own; readGsettings() reads through the same objects, so a reading made in or after `changed`
// sees the change. `changed` is called on that thread after any key changes (once for the keys a
// single write changed together); it should return soon, must not throw, and must not wait for a
// thread that is inside readGsettings(). Calling readGsettings() from `changed` is fine. A write
// that leaves a value as it was is not signalled.
//
// Null when GIO, a storage backend or the schema is missing, and in a child process forked after
// GIO was started there (GLib's threads do not survive fork). The destructor stops the
// deliveries to this watch: no call of `changed` begins after it returns, and a call running on
// another thread has finished; it may be run from inside `changed`. The thread itself stays, idle,
// for the other watches and readings of the process.
class GnomeWatch {
 public:
  static std::unique_ptr<GnomeWatch> start(std::function<void()> changed);
  ~GnomeWatch();
  GnomeWatch(const GnomeWatch&) = delete;
  GnomeWatch& operator=(const GnomeWatch&) = delete;

 private:
  explicit GnomeWatch(std::uint64_t id) : id_(id) {}
  std::uint64_t id_;
};

}  // namespace webproxy::system::detail

#endif  // WEBPROXY_SRC_CONFIG_GNOME_WATCH_H_
