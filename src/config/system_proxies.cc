// SPDX-License-Identifier: MIT
// webproxy::system::SystemProxies: snapshots of the configuration, kept up to date by the
// companion's thread, answered per URL; the provider that follows them.
#include "webproxy/system/system_proxies.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "config/configuration.h"
#include "config/gnome_watch.h"
#include "config/monitor.h"
#include "config/network_monitor.h"
#include "config/script_resolver.h"
#include "url/url.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere else

namespace webproxy::system {

namespace {

using detail::Configuration;
using webproxy::pac::ProxyKind;

detail::Environment processEnvironment() {
  detail::Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && equals > 0) {
      environment.emplace(std::string(text.substr(0, equals)),
                          std::string(text.substr(equals + 1)));
    }
  }
  return environment;
}

std::string toUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t unit : text) {
    auto c = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(unit));
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
      c = 0xfffd;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Malformed sequences become U+FFFD, one per byte that cannot start or continue one.
std::wstring fromUtf8(std::string_view text) {
  std::wstring out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80         ? 1
                         : (byte >> 5) == 6  ? 2
                         : (byte >> 4) == 14 ? 3
                         : (byte >> 3) == 30 ? 4
                                             : 0;
    std::uint32_t c = length == 1   ? byte
                      : length == 2 ? byte & 0x1fu
                      : length == 3 ? byte & 0x0fu
                                    : byte & 0x07u;
    bool ok = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      ok = (next >> 6) == 2;
      c = (c << 6) | (next & 0x3fu);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && c >= kMinimum[length] && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
    out.push_back(static_cast<wchar_t>(ok ? c : 0xfffd));
    i += ok ? length : 1;
  }
  return out;
}

const std::vector<Proxy>& direct() {
  static const std::vector<Proxy> kDirect{Proxy{}};
  return kDirect;
}

}  // namespace

// One reading of the configuration, never changed after it is published.
struct Snapshot {
  Configuration config;
  std::shared_ptr<detail::ScriptResolver> resolver;  // Script and AutoDetect
  std::wstring autoConfigUrl;
  std::wstring autoDetectUrl;
  FailureKind settingsFailure = FailureKind::None;  // SettingsUnreadable or None
  std::string settingsMessage;
  std::uint64_t generation = 0;
};

// Where the snapshot in effect is published. A lookup copies the pointer under a spin lock held
// for that copy alone (a reference count's increment); a new snapshot is swapped in the same way,
// and the old one released after the lock. Cheaper than std::atomic_load's pool of mutexes.
class SnapshotSlot {
 public:
  std::shared_ptr<const Snapshot> load() const {
    lock();
    std::shared_ptr<const Snapshot> copy = value_;
    busy_.store(false, std::memory_order_release);
    return copy;
  }
  void store(std::shared_ptr<const Snapshot> next) {
    lock();
    value_.swap(next);
    busy_.store(false, std::memory_order_release);
  }  // the old snapshot, now in `next`, is released here, after the lock

 private:
  void lock() const {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }

  mutable std::atomic<bool> busy_{false};
  std::shared_ptr<const Snapshot> value_;
};

struct Subscription::Entry {
  std::mutex mutex;
  std::condition_variable idle;
  std::function<void()> callback;
  bool active = true;
  std::vector<std::thread::id> runners;  // threads inside the callback now
};

namespace {

constexpr unsigned kSettingsTag = 1;
constexpr unsigned kScriptTag = 2;

// Counts the forks this process came through (in the child), so that a source can tell that
// its thread and watches are its parent's.
std::atomic<unsigned> forks{0};

void countFork() { forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// What a child of fork() took over from its parent and must neither use nor release.
struct Inherited {
  std::mutex mutex;
  std::vector<std::unique_ptr<detail::Monitor>> monitors;
  std::vector<std::unique_ptr<detail::GnomeWatch>> gnomeWatches;
  std::vector<std::shared_ptr<const Snapshot>> snapshots;
};

struct SystemProxies::State final : detail::Monitor::Client {
  detail::Environment environment;
  detail::Desktop desktop = detail::Desktop::Other;
  std::function<void(const Diagnostic&)> diagnostics;
  webproxy::pac::Options pac;
  ScriptSchedule schedule;
  bool failClosed = false;

  // The snapshot in effect.
  SnapshotSlot snapshot;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> wokenFor{0};  // the generation whose script's use woke the thread
  std::mutex readMutex;                    // one reading at a time; never held by a lookup

  std::mutex subscribersMutex;
  std::vector<std::weak_ptr<Subscription::Entry>> subscribers;

  std::unique_ptr<detail::GnomeWatch> gnome;
  std::unique_ptr<detail::NetworkMonitor> network;
  std::unique_ptr<detail::Monitor> monitor;
  // Set while update() has a kept script fetched again: it tells subscribers itself.
  static thread_local bool quietChanges;
  std::atomic<unsigned> forksSeen{0};
  std::mutex forkMutex;

  // Desktop settings messages are notes; script messages name their script.
  detail::Diagnostics settingsHook() const {
    if (!diagnostics) return {};
    return [hook = diagnostics](const std::string& message) {
      hook(Diagnostic{FailureKind::None, std::string(), message});
    };
  }

  std::shared_ptr<const Snapshot> current() const { return snapshot.load(); }

  std::shared_ptr<detail::ScriptResolver> newResolver(const std::string& scriptUrl) {
    detail::ScriptResolverOptions options;
    options.diagnostics = diagnostics;
    options.schedule = schedule;
    options.failClosed = failClosed;
    // A new script (or failure) after the first fetch changes the answers: a new generation.
    options.changed = [this] {
      republish();
      if (monitor) monitor->wake();  // the next fetch's time changed
      if (!quietChanges) notify();
    };
    // With a thread of the companion's the schedule runs there, never in a lookup.
    options.lookupsRunDue = !monitor;
    return std::make_shared<detail::ScriptResolver>(scriptUrl, pac, std::move(options));
  }

  // The snapshot in effect again under a new generation, for answers that changed without a
  // change of settings.
  void republish() {
    std::lock_guard<std::mutex> lock(readMutex);
    const std::shared_ptr<const Snapshot> previous = current();
    if (!previous) return;
    auto next = std::make_shared<Snapshot>(*previous);
    next->generation = generation.load(std::memory_order_relaxed) + 1;
    const std::uint64_t published = next->generation;
    snapshot.store(std::move(next));
    generation.store(published, std::memory_order_release);
  }

  enum class Script { Keep, Refresh, NetworkChanged };

  // Reads the settings, publishes them, then has a script kept from before read again as
  // `script` says (a new script is fetched at its first lookup). Subscribers are told once.
  void update(Script script) {
    const std::shared_ptr<detail::ScriptResolver> kept = read();
    if (kept && script != Script::Keep) {
      quietChanges = true;  // told below, once
      if (script == Script::Refresh) {
        kept->refresh();
      } else {
        kept->networkChanged();
      }
      quietChanges = false;
    }
    if (monitor) monitor->wake();  // a script's next fetch may be due sooner
    notify();
  }

  // Reads the configuration and publishes it; returns the script resolver kept from the
  // previous snapshot, if one was.
  std::shared_ptr<detail::ScriptResolver> read() {
    std::lock_guard<std::mutex> lock(readMutex);
    std::shared_ptr<detail::ScriptResolver> kept;
    auto next = std::make_shared<Snapshot>();
    next->config = detail::readConfiguration(environment, settingsHook());
    const Source wanted = desktop == detail::Desktop::Gnome ? Source::Gnome
                          : desktop == detail::Desktop::Kde ? Source::Kde
                                                            : Source::None;
    if (wanted != Source::None && next->config.source != wanted) {
      next->settingsFailure = FailureKind::SettingsUnreadable;
      next->settingsMessage = std::string(wanted == Source::Gnome ? "GNOME" : "KDE") +
                              " proxy settings could not be read; the environment was read";
    }
    const std::shared_ptr<const Snapshot> previous = current();
    switch (next->config.mode) {
      case Configuration::Mode::Direct:
        break;
      case Configuration::Mode::Manual:
        next->autoConfigUrl = SystemProxies::kManualConfigUrl;
        break;
      case Configuration::Mode::Script:
      case Configuration::Mode::AutoDetect: {
        const bool autoDetect = next->config.mode == Configuration::Mode::AutoDetect;
        const std::string scriptUrl = autoDetect ? std::string() : next->config.scriptUrl;
        if (autoDetect) {
          next->autoDetectUrl = SystemProxies::kAutoDetectUrl;
        } else {
          next->autoConfigUrl = fromUtf8(scriptUrl);
        }
        if (previous && previous->resolver && previous->config.mode == next->config.mode &&
            previous->resolver->scriptUrl() == scriptUrl) {
          next->resolver = kept = previous->resolver;  // no new fetch, no new helper
        } else {
          next->resolver = newResolver(scriptUrl);
        }
        break;
      }
    }
    next->generation = generation.load(std::memory_order_relaxed) + 1;  // never backwards
    const std::uint64_t published = next->generation;
    const bool rewatch = monitor && (!previous || scriptFile(*previous) != scriptFile(*next));
    // Told when the desktop's settings become unreadable, not at every reading while they stay so.
    if (diagnostics && next->settingsFailure != FailureKind::None &&
        (!previous || previous->settingsFailure == FailureKind::None)) {
      diagnostics(Diagnostic{next->settingsFailure, std::string(), next->settingsMessage});
    }
    snapshot.store(std::move(next));
    generation.store(published, std::memory_order_release);
    if (rewatch) monitor->rewatch();
    return kept;
  }

  static std::string scriptFile(const Snapshot& snapshot) {
    return snapshot.resolver ? snapshot.resolver->filePath() : std::string();
  }

  void notify() {
    std::vector<std::shared_ptr<Subscription::Entry>> entries;
    {
      std::lock_guard<std::mutex> lock(subscribersMutex);
      auto end = std::remove_if(
          subscribers.begin(), subscribers.end(),
          [](const std::weak_ptr<Subscription::Entry>& entry) { return entry.expired(); });
      subscribers.erase(end, subscribers.end());
      for (const auto& weak : subscribers) {
        if (auto entry = weak.lock()) entries.push_back(std::move(entry));
      }
    }
    for (const auto& entry : entries) {
      std::unique_lock<std::mutex> lock(entry->mutex);
      if (!entry->active) continue;
      entry->runners.push_back(std::this_thread::get_id());
      lock.unlock();
      entry->callback();
      lock.lock();
      entry->runners.erase(
          std::find(entry->runners.begin(), entry->runners.end(), std::this_thread::get_id()));
      std::function<void()> ended;
      if (!entry->active && entry->runners.empty()) ended = std::move(entry->callback);
      entry->idle.notify_all();
      lock.unlock();
    }
  }

  // The thread's work, and the hooks of the GNOME watch.
  std::vector<detail::WatchedFile> watchedFiles() override {
    std::vector<detail::WatchedFile> files;
    if (desktop == detail::Desktop::Kde) {
      for (std::string& directory : detail::kdeWatchDirectories(environment)) {
        files.push_back(detail::WatchedFile{std::move(directory), "kioslaverc", kSettingsTag});
      }
    }
    if (const std::shared_ptr<const Snapshot> now = current()) {
      const std::string file = scriptFile(*now);
      const std::size_t slash = file.find_last_of('/');
      if (slash != std::string::npos && slash + 1 < file.size()) {
        files.push_back(detail::WatchedFile{slash == 0 ? "/" : file.substr(0, slash),
                                            file.substr(slash + 1), kScriptTag});
      }
    }
    return files;
  }

  void filesChanged(unsigned tags) override {
    update((tags & kScriptTag) != 0 ? Script::Refresh : Script::Keep);
  }

  void networkSettled() override { update(Script::NetworkChanged); }

  detail::Clock::time_point nextDue() override {
    const std::shared_ptr<const Snapshot> now = current();
    return now && now->resolver ? now->resolver->nextDue() : detail::Clock::time_point::max();
  }
  void runDue() override {
    const std::shared_ptr<const Snapshot> now = current();
    if (now && now->resolver) now->resolver->runDue();  // tells through `changed`
  }

  // Whether the desktop or the configuration gives the thread anything to watch.
  bool worthWatching() const {
    if (desktop != detail::Desktop::Other) return true;
    const std::shared_ptr<const Snapshot> now = current();
    return now && now->resolver != nullptr;
  }

  void startWatching() {
    if (!worthWatching()) return;
    std::string error;
    network = detail::NetworkMonitor::open();
    detail::Monitor::Network source;
    if (network) {
      source.fd = network->fd();
      source.drain = [watched = network.get()] { return watched->drain(); };
    }
    monitor = detail::Monitor::start(
        *this, std::move(source),
        detail::Monitor::Timing{std::chrono::milliseconds(250), std::chrono::milliseconds(750),
                                schedule.networkSettle},
        &error);
    if (!monitor) {
      if (diagnostics) {
        diagnostics(
            Diagnostic{FailureKind::None, std::string(),
                       "cannot watch the proxy settings (" + error + "); they stay as read"});
      }
      return;
    }
    // The first script was made for a source without a thread: made again for this one (nothing
    // was fetched yet).
    if (const std::shared_ptr<const Snapshot> first = current(); first && first->resolver) {
      std::lock_guard<std::mutex> lock(readMutex);
      auto next = std::make_shared<Snapshot>(*first);
      next->resolver = newResolver(first->resolver->scriptUrl());
      snapshot.store(std::move(next));
    }
    if (!network && diagnostics) {
      diagnostics(Diagnostic{FailureKind::None, std::string(),
                             "cannot watch the network; call networkChanged() after a change"});
    }
    if (desktop == detail::Desktop::Gnome) {
      detail::Monitor* signalled = monitor.get();
      gnome = detail::GnomeWatch::start([signalled] { signalled->signal(kSettingsTag); });
    }
  }

  // In a child of fork(): the thread, the watches and the script helpers are the parent's.
  // They are left alone (never released here) and the configuration is read anew.
  void forgetParent() {
    if (monitor) monitor->abandon();
    // Kept for the process's life, never destroyed: their threads are not in this process, and
    // the script helpers are the parent's children.
    static auto* const kInherited = new Inherited();
    const std::lock_guard<std::mutex> lock(kInherited->mutex);
    kInherited->monitors.push_back(std::move(monitor));
    kInherited->gnomeWatches.push_back(std::move(gnome));
    kInherited->snapshots.push_back(current());
    snapshot.store(nullptr);
  }

  void adoptAfterFork() {
    std::lock_guard<std::mutex> lock(forkMutex);
    const unsigned seen = forks.load(std::memory_order_relaxed);
    if (seen == forksSeen.load()) return;
    forksSeen.store(seen);
    forgetParent();
    read();
    startWatching();
  }

  // After a lookup that used the script of `used`: its first fetch sets the schedule, which the
  // thread has to hear of once per snapshot.
  void scriptUsed(const Snapshot& used) {
    if (monitor && wokenFor.load(std::memory_order_relaxed) != used.generation) {
      wokenFor.store(used.generation, std::memory_order_relaxed);
      monitor->wake();
    }
  }

  void checkFork() {
    if (forks.load(std::memory_order_relaxed) != forksSeen.load(std::memory_order_relaxed)) {
      adoptAfterFork();
    }
  }
};

const char* name(Source source) {
  switch (source) {
    case Source::None:
      return "none";
    case Source::Environment:
      return "environment";
    case Source::Gnome:
      return "gnome";
    case Source::Kde:
      return "kde";
  }
  return "unknown";
}

const char* name(FailureKind kind) {
  switch (kind) {
    case FailureKind::None:
      return "none";
    case FailureKind::SettingsUnreadable:
      return "settings-unreadable";
    case FailureKind::FetchFailed:
      return "fetch-failed";
    case FailureKind::LoadFailed:
      return "load-failed";
    case FailureKind::EvaluationTimeout:
      return "evaluation-timeout";
    case FailureKind::EvaluationError:
      return "evaluation-error";
    case FailureKind::BadAnswer:
      return "bad-answer";
  }
  return "unknown";
}

namespace {

// Every live source, so that a fork never copies a reading half done: the forking thread holds
// each reading lock across fork().
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::mutex*>& registry() {
  static std::vector<std::mutex*> locks;
  return locks;
}

void beforeFork() {
  registryMutex().lock();
  // cppcheck-suppress localMutex ; the registry's locks, held across fork()
  for (std::mutex* lock : registry()) lock->lock();
}
void afterForkInParent() {
  for (std::mutex* lock : registry()) lock->unlock();
  registryMutex().unlock();
}
void afterForkInChild() {
  countFork();
  afterForkInParent();
}

void track(std::mutex* lock) {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
  std::lock_guard<std::mutex> guard(registryMutex());
  registry().push_back(lock);
}

void untrack(std::mutex* lock) {
  std::lock_guard<std::mutex> guard(registryMutex());
  auto& locks = registry();
  locks.erase(std::remove(locks.begin(), locks.end(), lock), locks.end());
}

}  // namespace

thread_local bool SystemProxies::State::quietChanges = false;

SystemProxies::SystemProxies(std::unique_ptr<State> state) : state_(std::move(state)) {}

SystemProxies::~SystemProxies() {
  untrack(&state_->readMutex);
  if (state_->forksSeen.load() != forks.load()) {
    state_->forgetParent();
  }
  state_->gnome.reset();  // no signal after this
  // Stopped before the pointer is cleared: the thread's work reads it until it ends.
  if (state_->monitor) state_->monitor->stop();
  state_->monitor.reset();
}

std::shared_ptr<SystemProxies> SystemProxies::create(Options options) {
  auto state = std::make_unique<State>();
  state->environment = options.environment ? std::move(*options.environment) : processEnvironment();
  state->desktop = detail::detectDesktop(state->environment);
  state->diagnostics = std::move(options.diagnostics);
  state->pac = std::move(options.pac);
  state->schedule = std::move(options.schedule);
  state->failClosed = options.failClosed;
  track(&state->readMutex);
  state->forksSeen.store(forks.load());
  state->read();
  state->startWatching();
  return std::shared_ptr<SystemProxies>(new SystemProxies(std::move(state)));
}

Source SystemProxies::source() const {
  state_->checkFork();
  return state_->current()->config.source;
}

namespace {

Answer lookupIn(const Snapshot& snapshot, bool failClosed, std::string_view url);

}  // namespace

Answer SystemProxies::lookup(std::string_view url) const {
  state_->checkFork();
  const std::shared_ptr<const Snapshot> snapshot = state_->current();
  Answer answer = lookupIn(*snapshot, state_->failClosed, url);
  if (snapshot->resolver) state_->scriptUsed(*snapshot);
  return answer;
}

namespace {

Answer lookupIn(const Snapshot& snapshot, bool failClosed, std::string_view url) {
  Answer answer;
  answer.failure = snapshot.settingsFailure;
  if (answer.failure != FailureKind::None) answer.message = snapshot.settingsMessage;
  std::optional<url::Url> parsed = url::parseUrl(url);
  if (!parsed || detail::isAlwaysDirect(*parsed)) {
    answer.proxies = direct();
    return answer;
  }
  const Configuration& config = snapshot.config;
  switch (config.mode) {
    case Configuration::Mode::Direct:
      answer.proxies = direct();
      return answer;
    case Configuration::Mode::Manual: {
      if (config.bypass.matches(*parsed) != config.reversedBypass) {
        answer.proxies = direct();
        return answer;
      }
      const std::vector<Proxy>& proxies = config.manual.forScheme(parsed->scheme);
      answer.proxies = proxies.empty() ? direct() : proxies;
      return answer;
    }
    case Configuration::Mode::Script:
    case Configuration::Mode::AutoDetect: {
      detail::ScriptAnswer scripted = snapshot.resolver->resolve(std::string(url));
      if (!scripted.ok || scripted.items.empty()) {
        answer.failure =
            scripted.failure == FailureKind::None ? FailureKind::BadAnswer : scripted.failure;
        answer.scriptUrl = scripted.scriptUrl;
        answer.message = scripted.error;
        if (!failClosed) answer.proxies = direct();
        return answer;
      }
      answer.proxies.reserve(scripted.items.size());
      for (const webproxy::pac::ProxyItem& item : scripted.items) {
        Proxy proxy;
        // A PAC script's SOCKS means SOCKS4, as Chromium reads it.
        proxy.kind = item.kind == ProxyKind::Socks ? ProxyKind::Socks4 : item.kind;
        if (proxy.kind != ProxyKind::Direct) {
          proxy.host = item.host;
          proxy.port = item.port;
        }
        answer.proxies.push_back(std::move(proxy));
      }
      return answer;
    }
  }
  answer.proxies = direct();
  return answer;
}

}  // namespace

std::vector<Proxy> SystemProxies::proxiesFor(std::string_view url) const {
  return lookup(url).proxies;
}

Subscription SystemProxies::subscribe(std::function<void()> onChange) const {
  state_->checkFork();
  auto entry = std::make_shared<Subscription::Entry>();
  entry->callback = std::move(onChange);
  if (!entry->callback) entry->active = false;
  std::lock_guard<std::mutex> lock(state_->subscribersMutex);
  state_->subscribers.push_back(entry);
  return Subscription(std::move(entry));
}

void SystemProxies::networkChanged() const {
  state_->checkFork();
  state_->update(State::Script::NetworkChanged);
}

void SystemProxies::refresh() const {
  state_->checkFork();
  state_->update(State::Script::Refresh);
}

std::uint64_t SystemProxies::generation() const {
  state_->checkFork();
  return state_->generation.load(std::memory_order_acquire);
}

std::wstring SystemProxies::findProxyForURL(const std::wstring& url,
                                            const std::wstring& configUrl) const {
  state_->checkFork();
  const std::shared_ptr<const Snapshot> snapshot = state_->current();
  if (configUrl.empty() ||
      (configUrl != snapshot->autoConfigUrl && configUrl != snapshot->autoDetectUrl)) {
    return std::wstring();
  }
  webproxy::pac::ParsedAnswer answer;
  for (const Proxy& proxy : lookupIn(*snapshot, state_->failClosed, toUtf8(url)).proxies) {
    answer.items.push_back(webproxy::pac::ProxyItem{proxy.kind, proxy.host, proxy.port});
  }
  if (snapshot->resolver) state_->scriptUsed(*snapshot);
  return webproxy::pac::toProxyList(answer);
}

std::wstring SystemProxies::getAutoConfigURL() const {
  state_->checkFork();
  return state_->current()->autoConfigUrl;
}

std::wstring SystemProxies::getAutoDetectURL() const {
  state_->checkFork();
  return state_->current()->autoDetectUrl;
}

std::wstring SystemProxies::getManualServerList() const { return std::wstring(); }

Subscription::Subscription() noexcept = default;
Subscription::Subscription(std::shared_ptr<Entry> entry) noexcept : entry_(std::move(entry)) {}
Subscription::Subscription(Subscription&& other) noexcept = default;
Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}
Subscription::~Subscription() { reset(); }

void Subscription::reset() noexcept {
  const std::shared_ptr<Entry> entry = std::move(entry_);
  if (!entry) return;
  std::function<void()> ended;
  {
    std::unique_lock<std::mutex> lock(entry->mutex);
    entry->active = false;
    const std::thread::id self = std::this_thread::get_id();
    // A call on another thread finishes first; one on this thread is the caller's own frame.
    entry->idle.wait(lock, [&] {
      return std::all_of(entry->runners.begin(), entry->runners.end(),
                         [&](std::thread::id runner) { return runner == self; });
    });
    if (entry->runners.empty()) ended = std::move(entry->callback);
  }
}

bool Subscription::active() const noexcept {
  if (!entry_) return false;
  std::lock_guard<std::mutex> lock(entry_->mutex);
  return entry_->active;
}

struct SystemProxyProvider::State {
  std::shared_ptr<SystemProxies> source;
  std::vector<std::shared_ptr<webproxy::ProxyTypeIntf>> extraProxyTypes;
  std::unique_ptr<webproxy::ProxyProvider> inner;
  std::uint64_t generation = 0;
};

SystemProxyProvider::SystemProxyProvider(
    std::shared_ptr<SystemProxies> source,
    std::vector<std::shared_ptr<webproxy::ProxyTypeIntf>> extraProxyTypes)
    : state_(std::make_unique<State>()) {
  if (!source) throw std::invalid_argument("SystemProxyProvider: the source is null");
  state_->generation = source->generation();
  // The first chain is built now, so that a null extra type is refused here.
  state_->inner = std::make_unique<webproxy::ProxyProvider>(source, extraProxyTypes);
  state_->source = std::move(source);
  state_->extraProxyTypes = std::move(extraProxyTypes);
}

SystemProxyProvider::~SystemProxyProvider() = default;

const std::vector<webproxy::ProxyInfo>& SystemProxyProvider::getProxyListForUrl(
    const std::wstring& url) const {
  const std::uint64_t now = state_->source->generation();
  if (now != state_->generation) {
    // The generation is taken before the settings: a change in between makes the next call
    // build again.
    auto fresh = std::make_unique<webproxy::ProxyProvider>(state_->source, state_->extraProxyTypes);
    state_->inner = std::move(fresh);
    state_->generation = now;
  }
  return state_->inner->getProxyListForUrl(url);
}

const std::shared_ptr<SystemProxies>& SystemProxyProvider::source() const { return state_->source; }

std::shared_ptr<SystemProxyProvider> createSystemProxyProvider(Options options) {
  return std::make_shared<SystemProxyProvider>(SystemProxies::create(std::move(options)));
}

}  // namespace webproxy::system
