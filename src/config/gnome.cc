// SPDX-License-Identifier: MIT
// GNOME's proxy settings (org.gnome.system.proxy) through GSettings, with GIO loaded at run
// time: a host without GLib still loads this library, and only a GNOME-family session loads
// GIO. Read as Chromium reads them.
#include <dlfcn.h>

#include <cstring>

#include "config/configuration.h"
#include "url/url.h"

namespace webproxy::system::detail {

namespace {

// The few GLib/GIO entry points used, declared here so that the build needs no GLib headers.
// Types as GLib defines them on every platform we build for: gboolean is int, gsize size_t.
struct GSettingsSchemaSource;
struct GSettingsSchema;
struct GSettings;
struct GSettingsBackend;
struct GVariant;
struct GVariantType;
struct GTypeInstance;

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
  std::string error;  // empty when every entry point was found
};

template <typename Function>
bool bind(void* library, const char* name, Function& function, std::string& error) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    error = std::string("libgio-2.0.so.0 has no ") + name;
    return false;
  }
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return true;
}

// Loaded once per process and never unloaded: GLib registers types and threads that must
// outlive any caller.
Gio load() {
  Gio gio;
  void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    gio.error = std::string("cannot load libgio-2.0.so.0: ") + (why ? why : "unknown error");
    return gio;
  }
  std::string& e = gio.error;
  bool ok = bind(library, "g_settings_schema_source_get_default", gio.schemaSourceGetDefault, e) &&
            bind(library, "g_settings_schema_source_lookup", gio.schemaSourceLookup, e) &&
            bind(library, "g_settings_schema_has_key", gio.schemaHasKey, e) &&
            bind(library, "g_settings_schema_get_path", gio.schemaGetPath, e) &&
            bind(library, "g_settings_schema_unref", gio.schemaUnref, e) &&
            bind(library, "g_settings_new_full", gio.settingsNewFull, e) &&
            bind(library, "g_settings_get_value", gio.settingsGetValue, e) &&
            bind(library, "g_settings_backend_get_default", gio.backendGetDefault, e) &&
            bind(library, "g_type_name_from_instance", gio.typeNameFromInstance, e) &&
            bind(library, "g_variant_is_of_type", gio.variantIsOfType, e) &&
            bind(library, "g_variant_get_string", gio.variantGetString, e) &&
            bind(library, "g_variant_get_int32", gio.variantGetInt32, e) &&
            bind(library, "g_variant_get_boolean", gio.variantGetBoolean, e) &&
            bind(library, "g_variant_get_strv", gio.variantGetStrv, e) &&
            bind(library, "g_variant_unref", gio.variantUnref, e) &&
            bind(library, "g_object_unref", gio.objectUnref, e) &&
            bind(library, "g_free", gio.free, e);
  if (!ok && e.empty()) {
    e = "libgio-2.0.so.0 is incomplete";
  }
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

}  // namespace

std::optional<GnomeSettings> readGsettings(const Diagnostics& diagnostics) {
  const Gio& g = gio();
  if (!g.error.empty()) {
    tell(diagnostics, "GNOME settings not read: " + g.error);
    return std::nullopt;
  }
  // GIO falls back to a memory backend when the configured one (dconf) is missing: it holds
  // the schema's defaults, not the user's settings, so it does not count as readable.
  if (GSettingsBackend* backend = g.backendGetDefault()) {
    std::string type = g.typeNameFromInstance(reinterpret_cast<GTypeInstance*>(backend));
    g.objectUnref(backend);
    if (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend") {
      tell(diagnostics, "GNOME settings not read: GSettings has no storage backend (" + type + ")");
      return std::nullopt;
    }
  }
  GSettingsSchemaSource* source = g.schemaSourceGetDefault();
  if (source == nullptr) {
    tell(diagnostics, "GNOME settings not read: no GSettings schemas are installed");
    return std::nullopt;
  }
  // Every schema is looked up before a GSettings object is made: g_settings_new aborts the
  // process on a schema that is not installed.
  const char* names[] = {"org.gnome.system.proxy", "org.gnome.system.proxy.http",
                         "org.gnome.system.proxy.https", "org.gnome.system.proxy.ftp",
                         "org.gnome.system.proxy.socks"};
  GSettingsSchema* schemas[5] = {};
  for (std::size_t i = 0; i < 5; ++i) {
    schemas[i] = g.schemaSourceLookup(source, names[i], 1);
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
      tell(diagnostics, std::string("GNOME settings not read: schema ") + names[i] + problem);
      return std::nullopt;
    }
  }
  Reader proxy(g, schemas[0]), http(g, schemas[1]), https(g, schemas[2]), ftp(g, schemas[3]),
      socks(g, schemas[4]);

  GnomeSettings settings;
  settings.mode = proxy.string("mode");
  settings.autoconfigUrl = proxy.string("autoconfig-url");
  settings.ignoreHosts = proxy.strings("ignore-hosts");
  settings.useSameProxy = proxy.boolean("use-same-proxy");
  settings.http = {http.string("host"), http.integer("port")};
  settings.https = {https.string("host"), https.integer("port")};
  settings.ftp = {ftp.string("host"), ftp.integer("port")};
  settings.socks = {socks.string("host"), socks.integer("port")};
  settings.useAuthentication = http.boolean("use-authentication");
  settings.authenticationUser = http.string("authentication-user");
  settings.authenticationPassword = http.string("authentication-password");
  return settings;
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
