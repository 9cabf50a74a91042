// SPDX-License-Identifier: MIT
// GNOME's proxy settings (org.gnome.system.proxy) through GSettings, and the watch of their
// changes, with GIO loaded at run time: a host without GLib still loads this library, and only a
// GNOME-family session loads GIO. Read as Chromium reads them.
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/configuration.h"
#include "config/dynamic_library.h"
#include "config/gnome_watch.h"
#include "url/url.h"

namespace webproxy::system::detail {

namespace {

// The few GLib/GIO entry points used, declared here so that the build needs no GLib headers.
// Types as GLib defines them on every platform we build for: gboolean is int, gsize size_t,
// gulong unsigned long.
struct GSettingsSchemaSource;
struct GSettingsSchema;
struct GSettings;
struct GSettingsBackend;
struct GVariant;
struct GVariantType;
struct GTypeInstance;
struct GMainContext;
struct GSource;
using SourceFunction = int (*)(void*);
using Callback = void (*)();

struct Gio {
  GSettingsSchemaSource* (*schemaSourceGetDefault)() = nullptr;
  GSettingsSchema* (*schemaSourceLookup)(GSettingsSchemaSource*, const char*, int) = nullptr;
  int (*schemaHasKey)(GSettingsSchema*, const char*) = nullptr;
  const char* (*schemaGetPath)(GSettingsSchema*) = nullptr;
  void (*schemaUnref)(GSettingsSchema*) = nullptr;
  GSettings* (*settingsNewFull)(GSettingsSchema*, GSettingsBackend*, const char*) = nullptr;
  GVariant* (*settingsGetValue)(GSettings*, const char*) = nullptr;
  GSettingsBackend* (*backendGetDefault)() = nullptr;
  const char* (*typeNameFromInstance)(GTypeInstance*) = nullptr;
  int (*variantIsOfType)(GVariant*, const GVariantType*) = nullptr;
  const char* (*variantGetString)(GVariant*, std::size_t*) = nullptr;
  std::int32_t (*variantGetInt32)(GVariant*) = nullptr;
  int (*variantGetBoolean)(GVariant*) = nullptr;
  const char** (*variantGetStrv)(GVariant*, std::size_t*) = nullptr;
  void (*variantUnref)(GVariant*) = nullptr;
  void (*objectUnref)(void*) = nullptr;
  void (*free)(void*) = nullptr;
  GMainContext* (*mainContextNew)() = nullptr;
  void (*mainContextPushThreadDefault)(GMainContext*) = nullptr;
  int (*mainContextIteration)(GMainContext*, int) = nullptr;
  void (*mainContextInvokeFull)(GMainContext*, int, SourceFunction, void*,
                                void (*)(void*)) = nullptr;
  GSource* (*idleSourceNew)() = nullptr;
  void (*sourceSetCallback)(GSource*, SourceFunction, void*, void (*)(void*)) = nullptr;
  unsigned (*sourceAttach)(GSource*, GMainContext*) = nullptr;
  void (*sourceUnref)(GSource*) = nullptr;
  unsigned long (*signalConnectData)(void*, const char*, Callback, void*, void (*)(void*, void*),
                                     int) = nullptr;
  std::string error;  // empty when every entry point was found
};

// Loaded once per process and never unloaded: GLib registers types and threads that must
// outlive any caller.
Gio load() {
  Gio gio;
  DynamicLibrary library("libgio-2.0.so.0");
  library.bind("g_settings_schema_source_get_default", gio.schemaSourceGetDefault);
  library.bind("g_settings_schema_source_lookup", gio.schemaSourceLookup);
  library.bind("g_settings_schema_has_key", gio.schemaHasKey);
  library.bind("g_settings_schema_get_path", gio.schemaGetPath);
  library.bind("g_settings_schema_unref", gio.schemaUnref);
  library.bind("g_settings_new_full", gio.settingsNewFull);
  library.bind("g_settings_get_value", gio.settingsGetValue);
  library.bind("g_settings_backend_get_default", gio.backendGetDefault);
  library.bind("g_type_name_from_instance", gio.typeNameFromInstance);
  library.bind("g_variant_is_of_type", gio.variantIsOfType);
  library.bind("g_variant_get_string", gio.variantGetString);
  library.bind("g_variant_get_int32", gio.variantGetInt32);
  library.bind("g_variant_get_boolean", gio.variantGetBoolean);
  library.bind("g_variant_get_strv", gio.variantGetStrv);
  library.bind("g_variant_unref", gio.variantUnref);
  library.bind("g_object_unref", gio.objectUnref);
  library.bind("g_free", gio.free);
  library.bind("g_main_context_new", gio.mainContextNew);
  library.bind("g_main_context_push_thread_default", gio.mainContextPushThreadDefault);
  library.bind("g_main_context_iteration", gio.mainContextIteration);
  library.bind("g_main_context_invoke_full", gio.mainContextInvokeFull);
  library.bind("g_idle_source_new", gio.idleSourceNew);
  library.bind("g_source_set_callback", gio.sourceSetCallback);
  library.bind("g_source_attach", gio.sourceAttach);
  library.bind("g_source_unref", gio.sourceUnref);
  library.bind("g_signal_connect_data", gio.signalConnectData);
  gio.error = library.error();
  return gio;
}

const Gio& gio() {
  static const Gio kLoaded = load();
  return kLoaded;
}

const GVariantType* variantType(const char* text) {
  return reinterpret_cast<const GVariantType*>(text);
}

// One schema's settings. Every key is looked up in the schema before it is read (GSettings
// aborts the process on a missing key) and type-checked (a foreign schema of the same name
// must not abort it either); missing or mistyped keys read as their zero value.
class Reader {
 public:
  Reader(const Gio& g, GSettingsSchema* schema)
      : g_(g), schema_(schema), settings_(g.settingsNewFull(schema, nullptr, nullptr)) {}
  ~Reader() {
    if (settings_ != nullptr) {
      g_.objectUnref(settings_);
    }
    g_.schemaUnref(schema_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  GSettings* settings() const { return settings_; }

  std::string string(const char* key) const {
    std::string out;
    read(key, "s", [&](GVariant* v) { out = g_.variantGetString(v, nullptr); });
    return out;
  }
  int integer(const char* key) const {
    int out = 0;
    read(key, "i", [&](GVariant* v) { out = g_.variantGetInt32(v); });
    return out;
  }
  bool boolean(const char* key) const {
    bool out = false;
    read(key, "b", [&](GVariant* v) { out = g_.variantGetBoolean(v) != 0; });
    return out;
  }
  std::vector<std::string> strings(const char* key) const {
    std::vector<std::string> out;
    read(key, "as", [&](GVariant* v) {
      const char** list = g_.variantGetStrv(v, nullptr);
      for (const char** item = list; item != nullptr && *item != nullptr; ++item) {
        out.emplace_back(*item);
      }
      g_.free(static_cast<void*>(list));
    });
    return out;
  }

 private:
  template <typename Use>
  void read(const char* key, const char* type, Use use) const {
    if (settings_ == nullptr || g_.schemaHasKey(schema_, key) == 0) {
      return;
    }
    GVariant* value = g_.settingsGetValue(settings_, key);
    if (value == nullptr) {
      return;
    }
    if (g_.variantIsOfType(value, variantType(type)) != 0) {
      use(value);
    }
    g_.variantUnref(value);
  }

  const Gio& g_;
  GSettingsSchema* schema_;
  GSettings* settings_;
};

constexpr std::size_t kSchemas = 5;
constexpr const char* kSchemaNames[kSchemas] = {
    "org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
    "org.gnome.system.proxy.ftp", "org.gnome.system.proxy.socks"};

// The process's GSettings objects and the thread they belong to. GSettings delivers its
// signals, and the keyfile backend its reloads, in the main context that was the thread default
// when they were made; so they are made on a thread that runs a context of its own, and every
// reading goes through that thread. Made once: settings objects made anew for each reading leak
// through the backends. Never destroyed: GLib's own threads keep running to the process's end.
class GnomeThread {
 public:
  // The process's thread, started at the first call; null (with `error` set) when GIO, a
  // backend or the schema is missing, or in a child forked after it started.
  static GnomeThread* get(std::string& error) {
    static Started started = start();
    if (started.thread == nullptr) {
      error = started.error;
      return nullptr;
    }
    if (started.thread->pid_ != getpid()) {
      error =
          "GIO was started before this process forked, and GLib's threads do not survive fork; "
          "read them in the parent or in a program started anew";
      return nullptr;
    }
    return started.thread;
  }

  // Runs `body` on the thread and waits for it; runs it at once when called on the thread. The
  // call is handed over under mutex_ (GLib's own locks are invisible to thread checkers).
  void run(const std::function<void()>& body) {
    if (std::this_thread::get_id() == id_) {
      body();
      return;
    }
    Call call{&body, false};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(&call);
    }
    gio().mainContextInvokeFull(
        context_, 0,
        [](void* data) -> int {
          static_cast<GnomeThread*>(data)->runCalls();
          return 0;
        },
        this, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    callsDone_.wait(lock, [&] { return call.finished; });
  }

  GnomeSettings read() const {
    const Reader& proxy = *readers_[0];
    const Reader& http = *readers_[1];
    GnomeSettings settings;
    settings.mode = proxy.string("mode");
    settings.autoconfigUrl = proxy.string("autoconfig-url");
    settings.ignoreHosts = proxy.strings("ignore-hosts");
    settings.useSameProxy = proxy.boolean("use-same-proxy");
    settings.http = {http.string("host"), http.integer("port")};
    settings.https = {readers_[2]->string("host"), readers_[2]->integer("port")};
    settings.ftp = {readers_[3]->string("host"), readers_[3]->integer("port")};
    settings.socks = {readers_[4]->string("host"), readers_[4]->integer("port")};
    settings.useAuthentication = http.boolean("use-authentication");
    settings.authenticationUser = http.string("authentication-user");
    settings.authenticationPassword = http.string("authentication-password");
    return settings;
  }

  std::uint64_t add(std::function<void()> onChange) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t id = ++lastId_;
    watchers_.emplace(id, std::make_shared<std::function<void()>>(std::move(onChange)));
    return id;
  }

  void remove(std::uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex_);
    watchers_.erase(id);
    if (std::this_thread::get_id() != id_) {
      delivered_.wait(lock, [&] { return delivering_ != id; });
    }
  }

 private:
  struct Started {
    GnomeThread* thread = nullptr;
    std::string error;
  };
  struct Call {
    const std::function<void()>* body;
    bool finished;  // under mutex_
  };

  GnomeThread() = default;

  static Started start() {
    const Gio& g = gio();
    if (!g.error.empty()) {
      return {nullptr, g.error};
    }
    auto* thread = new GnomeThread();
    std::promise<std::string> ready;
    std::future<std::string> result = ready.get_future();
    // The host's signals are handled on its own threads, never on this one.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread([thread, &ready] { thread->main(ready); }).detach();
    } catch (const std::system_error& failure) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      delete thread;
      return {nullptr, std::string("cannot start the GSettings thread: ") + failure.what()};
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::string error = result.get();
    if (!error.empty()) {
      // The thread has ended; its few bytes stay, and stay reachable (start runs once).
      [[maybe_unused]] static GnomeThread* const kEnded = thread;
      return {nullptr, error};
    }
    return {thread, {}};
  }

  void main(std::promise<std::string>& ready) {
    const Gio& g = gio();
    context_ = g.mainContextNew();
    g.mainContextPushThreadDefault(context_);
    id_ = std::this_thread::get_id();
    pid_ = getpid();
    if (std::string error = open(); !error.empty()) {
      ready.set_value(error);
      return;
    }
    ready.set_value({});
    for (;;) {
      g.mainContextIteration(context_, 1);
    }
  }

  // Makes the settings objects and connects their signals; an error, or empty.
  std::string open() {
    const Gio& g = gio();
    // GIO falls back to a memory backend when the configured one (dconf) is missing: it holds
    // the schema's defaults, not the user's settings, so it does not count as readable.
    if (GSettingsBackend* backend = g.backendGetDefault()) {
      std::string type = g.typeNameFromInstance(reinterpret_cast<GTypeInstance*>(backend));
      g.objectUnref(backend);
      if (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend") {
        return "GSettings has no storage backend (" + type + ")";
      }
    }
    GSettingsSchemaSource* source = g.schemaSourceGetDefault();
    if (source == nullptr) {
      return "no GSettings schemas are installed";
    }
    // Every schema is looked up before a GSettings object is made: g_settings_new aborts the
    // process on a schema that is not installed.
    GSettingsSchema* schemas[kSchemas] = {};
    for (std::size_t i = 0; i < kSchemas; ++i) {
      schemas[i] = g.schemaSourceLookup(source, kSchemaNames[i], 1);
      // A relocatable schema of the same name has no path of its own, and g_settings_new_full
      // aborts without one.
      const char* problem = nullptr;
      if (schemas[i] == nullptr) {
        problem = " is not installed";
      } else if (g.schemaGetPath(schemas[i]) == nullptr) {
        problem = " is relocatable";
      }
      if (problem != nullptr) {
        for (std::size_t j = 0; j <= i; ++j) {
          if (schemas[j] != nullptr) {
            g.schemaUnref(schemas[j]);
          }
        }
        return std::string("schema ") + kSchemaNames[i] + problem;
      }
    }
    void (*onChanged)(GSettings*, const char*, void*) = [](GSettings*, const char*, void* data) {
      static_cast<GnomeThread*>(data)->changed();
    };
    for (std::size_t i = 0; i < kSchemas; ++i) {
      readers_[i] = std::make_unique<Reader>(g, schemas[i]);
      if (readers_[i]->settings() != nullptr) {
        g.signalConnectData(readers_[i]->settings(), "changed",
                            reinterpret_cast<Callback>(onChanged), this, nullptr, 0);
      }
    }
    // GSettings signals a change only of a key read since its handler was connected.
    read();
    return {};
  }

  // The keys one write changes are signalled one by one in a single dispatch: the watches hear
  // of them once, from an idle source that runs after it.
  void changed() {
    if (deliveryPending_) {
      return;
    }
    deliveryPending_ = true;
    const Gio& g = gio();
    GSource* idle = g.idleSourceNew();
    g.sourceSetCallback(
        idle,
        [](void* data) -> int {
          static_cast<GnomeThread*>(data)->deliver();
          return 0;
        },
        this, nullptr);
    g.sourceAttach(idle, context_);
    g.sourceUnref(idle);
  }

  void runCalls() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!calls_.empty()) {
      Call* call = calls_.front();
      calls_.pop_front();
      lock.unlock();
      (*call->body)();
      lock.lock();
      call->finished = true;
      callsDone_.notify_all();
    }
  }

  void deliver() {
    deliveryPending_ = false;
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t after = 0;
    for (;;) {
      auto next = watchers_.upper_bound(after);
      if (next == watchers_.end()) {
        break;
      }
      after = next->first;
      std::shared_ptr<std::function<void()>> watcher = next->second;
      delivering_ = after;
      lock.unlock();
      (*watcher)();
      lock.lock();
      delivering_ = 0;
      delivered_.notify_all();
    }
  }

  GMainContext* context_ = nullptr;
  std::thread::id id_;
  pid_t pid_ = 0;
  std::unique_ptr<Reader> readers_[kSchemas];
  bool deliveryPending_ = false;  // on the thread only

  std::mutex mutex_;
  std::deque<Call*> calls_;
  std::condition_variable callsDone_;
  std::condition_variable delivered_;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> watchers_;
  std::uint64_t lastId_ = 0;
  std::uint64_t delivering_ = 0;  // the watch whose `changed` runs, or 0
};

}  // namespace

std::optional<GnomeSettings> readGsettings(const Diagnostics& diagnostics) {
  std::string error;
  GnomeThread* thread = GnomeThread::get(error);
  if (thread == nullptr) {
    tell(diagnostics, "GNOME settings not read: " + error);
    return std::nullopt;
  }
  GnomeSettings settings;
  thread->run([&] { settings = thread->read(); });
  return settings;
}

std::unique_ptr<GnomeWatch> GnomeWatch::start(std::function<void()> changed) {
  std::string error;
  GnomeThread* thread = GnomeThread::get(error);
  if (thread == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<GnomeWatch>(new GnomeWatch(thread->add(std::move(changed))));
}

GnomeWatch::~GnomeWatch() {
  std::string error;
  if (GnomeThread* thread = GnomeThread::get(error)) {
    thread->remove(id_);
  }
}

std::optional<Configuration> gnomeConfiguration(const GnomeSettings& settings,
                                                const Diagnostics& diagnostics) {
  Configuration config;
  config.source = Source::Gnome;
  if (settings.mode == "none") {
    return config;
  }
  if (settings.mode == "auto") {
    if (url::trim(settings.autoconfigUrl).empty()) {
      config.mode = Configuration::Mode::AutoDetect;
      return config;
    }
    std::optional<std::string> url = desktopScriptUrl(settings.autoconfigUrl);
    if (!url) {
      tell(diagnostics, "GNOME autoconfig-url \"" + settings.autoconfigUrl + "\" is no URL");
      return std::nullopt;
    }
    config.mode = Configuration::Mode::Script;
    config.scriptUrl = *url;
    return config;
  }
  if (settings.mode != "manual") {
    tell(diagnostics, "GNOME proxy mode \"" + settings.mode + "\" not understood");
    return std::nullopt;
  }
  // use-same-proxy is left alone, as Chromium leaves it: the per-scheme hosts decide.
  auto server = [&](const GnomeSettings::Server& s, const char* name, bool isSocks) {
    std::optional<Proxy> proxy = parseDesktopProxy(s.host, s.port, isSocks);
    if (!proxy && !url::trim(s.host).empty()) {
      tell(diagnostics, std::string("GNOME ") + name + " proxy \"" + s.host + "\" not understood");
    }
    return proxy;
  };
  std::optional<Proxy> http = server(settings.http, "http", false);
  if (http && settings.useAuthentication && http->user.empty()) {
    http->user = settings.authenticationUser;
    http->password = settings.authenticationPassword;
  }
  config.manual =
      desktopProxies(http, server(settings.https, "https", false),
                     server(settings.ftp, "ftp", false), server(settings.socks, "socks", true));
  if (config.manual.empty()) {
    tell(diagnostics, "GNOME proxy mode is manual, but no proxy is set");
    return std::nullopt;
  }
  config.mode = Configuration::Mode::Manual;
  config.bypass = BypassRules::fromHostPatterns(settings.ignoreHosts, false);
  for (const std::string& rejected : config.bypass.rejected()) {
    tell(diagnostics, "GNOME ignore-hosts entry \"" + rejected + "\" not understood");
  }
  return config;
}

}  // namespace webproxy::system::detail
