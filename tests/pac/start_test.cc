// SPDX-License-Identifier: MIT
// Tests of the helper's start-up caches against the real engine, in process: the caches the
// build made are taken, and a damaged or foreign cache means compiling from source.
#include <gtest/gtest.h>
#include <js/CompilationAndEvaluation.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Promise.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "pac/helper/startup.h"
#include "pac/helper/stencil_cache.h"
#include "pac/helper/stencil_data.h"

namespace webproxy::pac::helper {
namespace {

// Self-hosted builtins (sort with a comparator, replace with a function, toLocaleString, Intl,
// RegExp's named groups and matchAll, promises, iterators) and the runtime's PAC functions.
constexpr char kExercise[] = R"js(
  const out = [];
  out.push([10, 9, 1, 100].sort((a, b) => a - b).join());
  out.push("a-b-c".replace(/-(\w)/g, (m, c) => c.toUpperCase()));
  out.push((1234567.891).toLocaleString("en-US"));
  out.push(new Intl.NumberFormat("de-DE").format(1234.5));
  out.push(/(?<y>\d{4})-(?<m>\d\d)/.exec("on 2026-12-31").groups.m);
  out.push([..."x1y22z".matchAll(/\d+/g)].map(m => m[0]).join("|"));
  out.push(Array.from(new Map([[1, "one"], [2, "two"]]).values()).join("+"));
  out.push(Object.entries({p: 1, q: 2}).flat().join(""));
  out.push("7".padStart(3, "0"));
  Promise.resolve(41).then(v => { out.push(String(v + 1)); });
  const pac = entry((url, host) => shExpMatch(host, "*.example.com") &&
                                   isInNet("10.1.2.3", "10.0.0.0", "255.0.0.0")
                                       ? "PROXY p:3128" : "DIRECT",
                    "http://www.example.com/", "www.example.com");
  out.push(pac, isPlainHostName("intranet") + "", dnsDomainLevels("a.b.c") + "");
  out;
)js";

constexpr char kExpected[] =
    "1,9,10,100;aBC;1,234,567.891;1.234,5;12;1|22;one+two;p1q2;007;PROXY p:3128;true;2;42";

// Damaged caches must stay alive as long as the engine may use them: to the end of the process.
Bytes keep(std::vector<std::uint8_t> bytes) {
  static auto* const kKept = new std::deque<std::vector<std::uint8_t>>;
  kKept->push_back(std::move(bytes));
  return Bytes{kKept->back().data(), kKept->back().size()};
}
std::vector<std::uint8_t> copyOf(Bytes b) { return {b.data, b.data + b.size}; }

// The engine starts once per process and stops after the last test, before the damaged caches
// it may still use are freed.
class StartupCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerEngineBuildId();
    ASSERT_TRUE(JS_Init());
  }
  static void TearDownTestSuite() { JS_ShutDown(); }
};

struct Start {
  bool selfHostedFromCache = false;
  bool runtimeFromCache = false;
  std::string result;  // kExercise's results joined with ';', or the failure
};

// A fresh context started from the given caches, as the helper starts, running kExercise.
Start start(Bytes selfHosted, Bytes runtime) {
  Start s;
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (cx == nullptr || !js::UseInternalJobQueues(cx)) {
    s.result = "no context";
    return s;
  }
  {
    if (!initSelfHosted(cx, selfHosted, &s.selfHostedFromCache)) {
      s.result = "self-hosted code failed";
    }
    static const JSClass kGlobal = {
        "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};
    JS::RealmOptions options;
    JS::RootedObject global(
        cx, JS_NewGlobalObject(cx, &kGlobal, nullptr, JS::FireOnNewGlobalHook, options));
    JSAutoRealm realm(cx, global);
    JS::RootedObject natives(cx, JS_NewPlainObject(cx));
    JS::RootedValue entry(cx);
    JS::RootedValue value(cx);
    JS::CompileOptions compile(cx);
    JS::SourceText<mozilla::Utf8Unit> text;
    if (s.result.empty() &&
        (!JS_DefineProperty(cx, global, "__pac", natives, 0) ||
         !runRuntime(cx, runtime, &entry, &s.runtimeFromCache) ||
         !JS_DefineProperty(cx, global, "entry", entry, 0) ||
         !text.init(cx, kExercise, sizeof kExercise - 1, JS::SourceOwnership::Borrowed) ||
         !JS::Evaluate(cx, compile, text, &value))) {
      s.result = "script failed";
    }
    js::RunJobs(cx);
    JS::RootedString joined(cx);
    if (s.result.empty() && value.isObject()) {
      JS::RootedObject array(cx, &value.toObject());
      JS::RootedValueArray<1> separator(cx);
      separator[0].setString(JS_NewStringCopyZ(cx, ";"));
      JS::RootedValue string(cx);
      if (JS_CallFunctionName(cx, array, "join", separator, &string) && string.isString()) {
        JS::RootedString str(cx, string.toString());
        s.result = JS_EncodeStringToUTF8(cx, str).get();
      }
    }
    JS_ClearPendingException(cx);
  }
  JS_DestroyContext(cx);
  return s;
}

TEST_F(StartupCache, TheBuildsCachesAreTaken) {
  ASSERT_FALSE(engineBuildId().empty()) << "the engine library carries no build id";
  ASSERT_FALSE(selfHostedCache().empty());
  ASSERT_FALSE(runtimeCache().empty());
  const Start s = start(selfHostedCache(), runtimeCache());
  EXPECT_TRUE(s.selfHostedFromCache);
  EXPECT_TRUE(s.runtimeFromCache);
  EXPECT_EQ(s.result, kExpected);
}

TEST_F(StartupCache, WithoutCachesTheEngineCompiles) {
  const Start s = start(Bytes{}, Bytes{});
  EXPECT_FALSE(s.selfHostedFromCache);
  EXPECT_FALSE(s.runtimeFromCache);
  EXPECT_EQ(s.result, kExpected);
}

// Caches the envelope refuses, and caches it lets through for the engine to refuse: the engine
// still starts, compiling from source.
TEST_F(StartupCache, ADamagedOrForeignCacheIsCompiledAround) {
  struct Damage {
    const char* what;
    std::vector<std::uint8_t> (*apply)(Bytes envelope, const std::string& id);
  };
  const Damage damages[] = {
      {"a payload byte flipped",
       [](Bytes e, const std::string&) {
         auto v = copyOf(e);
         v[v.size() / 2] ^= 0x40;
         return v;
       }},
      {"truncated",
       [](Bytes e, const std::string&) {
         auto v = copyOf(e);
         v.resize(v.size() - 1);
         return v;
       }},
      {"made for another engine build",
       [](Bytes e, const std::string& id) {
         const Bytes payload = unwrapCache(e, id);
         return wrapCache(id + "0", payload);
       }},
      // The engine's own header names the build too: it refuses this one itself.
      {"the engine's header altered, envelope intact",
       [](Bytes e, const std::string& id) {
         auto payload = copyOf(unwrapCache(e, id));
         for (std::size_t i = 4; i < 16 && i < payload.size(); ++i) {
           payload[i] ^= 0x01;
         }
         return wrapCache(id, Bytes{payload.data(), payload.size()});
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    const Bytes selfHosted = keep(damage.apply(selfHostedCache(), engineBuildId()));
    const Bytes runtime = keep(damage.apply(runtimeCache(), runtimeCacheId()));
    const Start s = start(selfHosted, runtime);
    EXPECT_FALSE(s.selfHostedFromCache);
    EXPECT_FALSE(s.runtimeFromCache);
    EXPECT_EQ(s.result, kExpected);
  }
}

TEST_F(StartupCache, TheEnvelopeHoldsItsPayloadExactly) {
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (const std::string id : {"a", "build 0123456789abcdef0123456789abcdef01234567"}) {
    const std::vector<std::uint8_t> e = wrapCache(id, Bytes{payload.data(), payload.size()});
    const Bytes got = unwrapCache(Bytes{e.data(), e.size()}, id);
    ASSERT_EQ(got.size, payload.size());
    EXPECT_EQ(std::vector<std::uint8_t>(got.data, got.data + got.size), payload);
    EXPECT_EQ((got.data - e.data()) % 16, 0);
    EXPECT_TRUE(unwrapCache(Bytes{e.data(), e.size()}, "").empty());
    for (std::size_t i = 0; i < e.size(); ++i) {  // no single flipped bit goes unnoticed
      std::vector<std::uint8_t> bad = e;
      bad[i] ^= 0x08;
      const Bytes b = unwrapCache(Bytes{bad.data(), bad.size()}, id);
      const bool padding = i >= 28 + id.size() && i < e.size() - payload.size();
      EXPECT_EQ(b.empty(), !padding) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace webproxy::pac::helper
