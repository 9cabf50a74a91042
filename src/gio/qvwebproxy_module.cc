// SPDX-License-Identifier: MIT
// The GIO module "qvwebproxy": a GProxyResolver over this machine's proxy configuration, as
// libqvwebproxy-system reads it, for every GLib program that resolves proxies.

// The log domain of the module's debug messages (G_MESSAGES_DEBUG=qvwebproxy shows them).
#define G_LOG_DOMAIN "qvwebproxy"
#include <gio/gio.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "webproxy/system/proxy_url.h"
#include "webproxy/system/system_proxies.h"

namespace {

using webproxy::pac::ProxyKind;
using webproxy::system::Proxy;
using webproxy::system::SystemProxies;

// Below GLib's portal (90: in a sandbox only the portal sees the host's settings) and GNOME's
// (80: in a GNOME session the desktop's own reader stays in charge), above libproxy (10) and the
// environment (0), which this module covers with KDE, PAC scripts and auto-detection besides.
constexpr gint kPriority = 50;
constexpr const char* kExtensionName = "qvwebproxy";

// What the companion could not read, fetch or run, as GLib's debug messages: GLib programs
// have no other channel for a resolver's notes, and a lookup still answers (direct). One
// overload for each form the companion's hook has taken: a text, or a structured diagnostic.
[[maybe_unused]] void tell(const std::string& message) { g_debug("%s", message.c_str()); }
[[maybe_unused]] void tell(const webproxy::system::Diagnostic& diagnostic) {
  const std::string script =
      diagnostic.scriptUrl.empty() ? std::string() : " (" + diagnostic.scriptUrl + ")";
  g_debug("%s%s: %s", webproxy::system::name(diagnostic.kind), script.c_str(),
          diagnostic.message.c_str());
}

// One live configuration per resolver object (GIO's default resolver is one per process), read
// at the first lookup: GIO makes the object while it holds the lock of every extension point's
// default, and reading GNOME's settings needs GSettings' default backend from another thread.
class Settings {
 public:
  const SystemProxies& get() {
    std::call_once(once_, [this] {
      webproxy::system::Options options;
      options.diagnostics = [](const auto& diagnostic) { tell(diagnostic); };
      settings_ = SystemProxies::create(std::move(options));
    });
    return *settings_;
  }

 private:
  std::once_flag once_;
  std::shared_ptr<SystemProxies> settings_;
};

struct Resolver {
  GObject parent;
  Settings* settings;
};

// What one asynchronous lookup hands to GLib's worker thread and back. GLib passes tasks
// between threads through locks of its own that ThreadSanitizer cannot see, so each party
// (the caller, the worker, lookup_finish, the task's destruction) also passes `handoffs` on:
// read-modify-writes of one atomic order everything each did before with what the next does.
struct AsyncLookup {
  std::string uri;
  std::atomic<unsigned> handoffs{0};
  void handOff() { handoffs.fetch_add(1, std::memory_order_acq_rel); }
};

struct ResolverClass {
  GObjectClass parent;
};

GType resolverType = 0;
gpointer resolverParentClass = nullptr;

Resolver* asResolver(gpointer object) { return static_cast<Resolver*>(object); }

// The URI forms GLib's proxy enumerator takes, credentials included as GLib's own resolvers
// give them. GLib knows no socks5h: its socks5 already hands the name to the proxy.
std::string glibUri(const Proxy& proxy) {
  if (proxy.kind == ProxyKind::Socks5h) {
    Proxy socks5 = proxy;
    socks5.kind = ProxyKind::Socks5;
    return webproxy::system::toUrl(socks5, true);
  }
  return webproxy::system::toUrl(proxy, true);
}

gchar** lookup(GProxyResolver* object, const gchar* uri, GCancellable* cancellable,
               GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) {
    return nullptr;
  }
  std::vector<Proxy> proxies;
  try {
    proxies = asResolver(object)->settings->get().proxiesFor(uri);
  } catch (const std::exception& failure) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Proxy lookup failed: %s", failure.what());
    return nullptr;
  }
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) {
    return nullptr;
  }
  if (proxies.empty()) {
    // A fail-closed configuration whose script failed: no way to connect is allowed.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                        "The proxy configuration allows no connection");
    return nullptr;
  }
  // Straight into the array GLib receives. Memory running out past this point ends the
  // process, as it does in GLib's own allocator.
  auto** result = g_new0(gchar*, proxies.size() + 1);
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    result[i] = g_strdup(glibUri(proxies[i]).c_str());
  }
  return result;
}

void lookupInThread(GTask* task, gpointer object, gpointer data, GCancellable* cancellable) {
  auto* async = static_cast<AsyncLookup*>(data);
  async->handOff();
  GError* error = nullptr;
  gchar** proxies = lookup(G_PROXY_RESOLVER(object), async->uri.c_str(), cancellable, &error);
  async->handOff();
  if (proxies != nullptr) {
    g_task_return_pointer(task, proxies, reinterpret_cast<GDestroyNotify>(g_strfreev));
  } else {
    g_task_return_error(task, error);
  }
}

// A script may have to be fetched and run, so the lookup never runs on the caller's context.
void lookupAsync(GProxyResolver* object, const gchar* uri, GCancellable* cancellable,
                 GAsyncReadyCallback callback, gpointer userData) {
  GTask* task = g_task_new(object, cancellable, callback, userData);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(lookupAsync));
  try {
    auto* async = new AsyncLookup{uri};
    async->handOff();
    g_task_set_task_data(task, async, [](gpointer data) {
      auto* done = static_cast<AsyncLookup*>(data);
      done->handOff();
      delete done;
    });
  } catch (const std::bad_alloc&) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "Proxy lookup failed: %s",
                            "out of memory");
    g_object_unref(task);
    return;
  }
  g_task_run_in_thread(task, lookupInThread);
  g_object_unref(task);
}

gchar** lookupFinish(GProxyResolver* object, GAsyncResult* result, GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, object), nullptr);
  auto* async = static_cast<AsyncLookup*>(g_task_get_task_data(G_TASK(result)));
  if (async != nullptr) async->handOff();
  return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

// Every session has a configuration to read (the environment at least).
gboolean isSupported(GProxyResolver* /*object*/) { return TRUE; }

void resolverInit(GTypeInstance* instance, gpointer /*klass*/) {
  asResolver(instance)->settings = new Settings;
}

void resolverFinalize(GObject* object) {
  delete asResolver(object)->settings;
  G_OBJECT_CLASS(resolverParentClass)->finalize(object);
}

void resolverClassInit(gpointer klass, gpointer /*data*/) {
  resolverParentClass = g_type_class_peek_parent(klass);
  G_OBJECT_CLASS(klass)->finalize = resolverFinalize;
}

void resolverInterfaceInit(gpointer iface, gpointer /*data*/) {
  auto* resolver = static_cast<GProxyResolverInterface*>(iface);
  resolver->is_supported = isSupported;
  resolver->lookup = lookup;
  resolver->lookup_async = lookupAsync;
  resolver->lookup_finish = lookupFinish;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void g_io_module_load(GIOModule* module) {
  static const GTypeInfo kInfo = {sizeof(ResolverClass),
                                  nullptr,
                                  nullptr,
                                  resolverClassInit,
                                  nullptr,
                                  nullptr,
                                  sizeof(Resolver),
                                  0,
                                  resolverInit,
                                  nullptr};
  static const GInterfaceInfo kResolverInterface = {resolverInterfaceInit, nullptr, nullptr};
  resolverType = g_type_module_register_type(G_TYPE_MODULE(module), G_TYPE_OBJECT,
                                             "QvWebproxyResolver", &kInfo, GTypeFlags{});
  g_type_module_add_interface(G_TYPE_MODULE(module), resolverType, G_TYPE_PROXY_RESOLVER,
                              &kResolverInterface);
  g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, resolverType,
                                 kExtensionName, kPriority);
}

G_MODULE_EXPORT void g_io_module_unload(GIOModule* /*module*/) {}

// Lets GIO (and gio-querymodules' cache) know the extension point without loading the module.
G_MODULE_EXPORT gchar** g_io_module_query() {
  auto** points = g_new0(gchar*, 2);
  points[0] = g_strdup(G_PROXY_RESOLVER_EXTENSION_POINT_NAME);
  return points;
}

}  // extern "C"
