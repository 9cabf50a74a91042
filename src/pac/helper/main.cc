// SPDX-License-Identifier: MIT
// webproxy-pac-helper: runs one proxy auto-config script for the library in the host, confined.
//
// The host starts it with its socket as descriptor 3 and nothing else open but /dev/null on 0-2.
// It brings the engine up (including everything that reads files, such as time zone data),
// waits for the script, then confines itself (sandbox.h) before it compiles a byte of it.
#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/MemoryCallbacks.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/Utility.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pac/helper/channel.h"
#include "pac/helper/sandbox.h"
#include "pac/helper/startup.h"
#include "pac/helper/stencil_data.h"
#include "pac/protocol.h"
#include "pac/spin.h"

#ifdef WEBPROXY_PAC_HELPER_ESCAPE
#include "pac/helper/escape.h"
#endif

namespace webproxy::pac::helper {
namespace {

namespace proto = protocol;

// The engine checks its recursion against a quota well inside the main thread's stack, so deep
// recursion is a script error rather than a crash: 4 MiB of an 8 MiB stack (raised to that when
// the host's limit is lower and its hard limit allows), else half of what there is.
constexpr rlim_t kWantedStack = 8u << 20;
constexpr std::size_t kStackQuota = 4u << 20;

std::size_t stackQuota() {
  rlimit stack{};
  if (getrlimit(RLIMIT_STACK, &stack) != 0) {
    return kStackQuota / 4;
  }
  if (stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < kWantedStack) {
    const rlim_t raised = stack.rlim_max == RLIM_INFINITY || stack.rlim_max >= kWantedStack
                              ? kWantedStack
                              : stack.rlim_max;
    rlimit wanted{raised, stack.rlim_max};
    if (setrlimit(RLIMIT_STACK, &wanted) == 0) {
      stack.rlim_cur = raised;
    }
  }
  if (stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur >= 2 * kStackQuota) {
    return kStackQuota;
  }
  return static_cast<std::size_t>(stack.rlim_cur / 2);
}

proto::Evaluate current;  // the evaluation in progress, for __pac.now()
bool outOfMemory = false;

// The script's own clock (Date.now(), new Date()): the moment of the load or evaluation in
// progress, going on from there at the pace of the monotonic clock. Before the first load, the
// engine's own time.
bool haveMoment = false;
double momentUs = 0;
timespec momentStart{};

double elapsedUs(const timespec& since) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - since.tv_sec) * 1e6 +
         static_cast<double>(now.tv_nsec - since.tv_nsec) / 1e3;
}

void startMoment(std::int64_t utcMs) {
  haveMoment = true;
  momentUs = static_cast<double>(utcMs) * 1000.0;
  clock_gettime(CLOCK_MONOTONIC, &momentStart);
}

// The engine asks this for every reading of its clock (a hook meant for coarsening time).
double scriptClockUs(double engineUs, JSContext*) {
  return haveMoment ? momentUs + elapsedUs(momentStart) : engineUs;
}

void onOutOfMemory(JSContext*, void*) { outOfMemory = true; }

// Where the engine cannot recover from a failed allocation it crashes on purpose; it tells this
// callback first, which tells the host (with a frame built in advance: nothing may be allocated
// now), so that the crash reads as the memory limit it is.
std::string memoryLimitFrame;
void onFatalOutOfMemory(std::size_t) {
  ssize_t ignored = ::send(kSocket, memoryLimitFrame.data(), memoryLimitFrame.size(), MSG_NOSIGNAL);
  (void)ignored;
}

// Text cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string cut(std::string text, std::size_t max) {
  if (text.size() <= max) {
    return text;
  }
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0u) == 0x80u) {
    --end;
  }
  text.resize(end);
  return text;
}

JSString* newString(JSContext* cx, std::string_view utf8) {
  std::size_t length = 0;
  JS::TwoByteCharsZ chars = JS::LossyUTF8CharsToNewTwoByteCharsZ(
      cx, JS::UTF8Chars(utf8.data(), utf8.size()), &length, js::MallocArena);
  if (!chars) {
    return nullptr;
  }
  JSString* s = JS_NewUCString(cx, JS::UniqueTwoByteChars(chars.get()), length);
  return s;
}

// At most `max` bytes of `s` as UTF-8, whole characters only (a lone surrogate becomes U+FFFD),
// NUL characters included; *whole tells whether that is all of it. Nothing, with an out of
// memory error pending, when the engine cannot read the string. The buffer is never larger than
// `max`, whatever the string's length, and the string is converted where it lies (a rope stays
// one).
std::optional<std::string> toUtf8(JSContext* cx, JSString* s, std::size_t max, bool* whole) {
  const std::size_t length = JS_GetStringLength(s);
  std::string out(std::min(max, length * 3), '\0');
  const auto done =
      JS_EncodeStringToUTF8BufferPartial(cx, s, mozilla::Span<char>(out.data(), out.size()));
  if (!done) {
    JS_ReportOutOfMemory(cx);
    return std::nullopt;
  }
  out.resize(mozilla::Get<1>(*done));
  *whole = mozilla::Get<0>(*done) == length;
  return out;
}

// The argument as a string value (ToString semantics); null when the conversion threw.
JSString* argument(JSContext* cx, const JS::CallArgs& args, unsigned i) {
  return JS::ToString(cx, args.get(i));
}

// A native that cannot throw into the engine: a failed allocation in the helper's own code is
// the script's memory running out.
template <JSNative Native>
bool guarded(JSContext* cx, unsigned argc, JS::Value* vp) {
  try {
    return Native(cx, argc, vp);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
    JS_ReportOutOfMemory(cx);
    return false;
  }
}

// Evaluations the host sent while one ran, to run next in the order they came: those from
// pendingNext on.
std::vector<proto::Evaluate> pending;
std::size_t pendingNext = 0;

std::vector<std::string> ask(proto::Query::Kind kind, std::string name) {
  send(proto::Query{kind, std::move(name), current.id});
  for (;;) {
    proto::HostMessage message = receive();
    if (auto* reply = std::get_if<proto::Reply>(&message); reply && reply->id == current.id) {
      return std::move(reply->values);
    }
    if (auto* next = std::get_if<proto::Evaluate>(&message); next && next->id != 0) {
      pending.push_back(std::move(*next));
      continue;
    }
    _exit(1);  // the host broke the conversation
  }
}

bool setStrings(JSContext* cx, const JS::CallArgs& args, const std::vector<std::string>& values) {
  JS::RootedObject array(cx, JS::NewArrayObject(cx, values.size()));
  if (!array) {
    return false;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    JS::RootedString s(cx, newString(cx, values[i]));
    if (!s || !JS_DefineElement(cx, array, static_cast<uint32_t>(i), s, JSPROP_ENUMERATE)) {
      return false;
    }
  }
  args.rval().setObject(*array);
  return true;
}

// No name longer than this resolves.
constexpr std::size_t kMaxName = 255;

bool nativeResolve(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedString s(cx, argument(cx, args, 0));
  if (!s) {
    return false;
  }
  bool whole = false;
  std::optional<std::string> host = toUtf8(cx, s, kMaxName, &whole);
  if (!host) {
    return false;
  }
  // Names that cannot resolve do not bother the host; one with a NUL would reach a resolver
  // that reads only up to it.
  if (!whole || host->empty() || host->find('\0') != std::string::npos) {
    return setStrings(cx, args, {});
  }
  return setStrings(cx, args, ask(proto::Query::Kind::Resolve, std::move(*host)));
}

bool returnString(JSContext* cx, const JS::CallArgs& args, std::string_view text) {
  JSString* s = newString(cx, text);
  if (!s) {
    return false;
  }
  args.rval().setString(s);
  return true;
}

bool nativeMyIp(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::vector<std::string> values = ask(proto::Query::Kind::MyIp, {});
  return returnString(cx, args, values.empty() ? "127.0.0.1" : values.front());
}

bool nativeMyIpEx(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string joined;
  for (const std::string& value : ask(proto::Query::Kind::MyIpEx, {})) {
    joined += joined.empty() ? "" : ";";
    joined += value;
  }
  return returnString(cx, args, joined);
}

bool setInt(JSContext* cx, JS::HandleObject object, const char* name, std::int64_t value) {
  JS::RootedValue v(cx, JS::NumberValue(static_cast<double>(value)));
  return JS_DefineProperty(cx, object, name, v, JSPROP_ENUMERATE);
}

JSObject* clockObject(JSContext* cx, const proto::Clock& c) {
  JS::RootedObject o(cx, JS_NewPlainObject(cx));
  if (!o || !setInt(cx, o, "year", c.year) || !setInt(cx, o, "month", c.month) ||
      !setInt(cx, o, "day", c.day) || !setInt(cx, o, "hours", c.hours) ||
      !setInt(cx, o, "minutes", c.minutes) || !setInt(cx, o, "seconds", c.seconds) ||
      !setInt(cx, o, "weekday", c.weekday)) {
    return nullptr;
  }
  return o;
}

// UTC needs no zone data: the helper works it out itself.
proto::Clock utcClock(std::int64_t utcMs) {
  std::int64_t seconds = utcMs / 1000;
  if (utcMs % 1000 < 0) {
    --seconds;
  }
  const auto t = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&t, &parts);
  return proto::Clock{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                      parts.tm_min,         parts.tm_sec,     parts.tm_wday};
}

bool nativeNow(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject o(cx, JS_NewPlainObject(cx));
  if (!o || !setInt(cx, o, "utcMs", current.utcMs)) {
    return false;
  }
  JS::RootedObject local(cx, clockObject(cx, current.local));
  JS::RootedObject utc(cx, clockObject(cx, utcClock(current.utcMs)));
  if (!local || !utc || !JS_DefineProperty(cx, o, "local", local, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, o, "utc", utc, JSPROP_ENUMERATE)) {
    return false;
  }
  args.rval().setObject(*o);
  return true;
}

// What one evaluation (or load) may pass on in alerts (proto::kMaxAlerts, kMaxAlertBytes); the
// rest is dropped, so that a script that alerts in a loop does not flood the host, which tells of
// the drop once.
struct AlertShare {
  std::size_t count = 0;
  std::size_t bytes = 0;
  bool dropping = false;
} alerts;

bool nativeAlert(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  JS::RootedString s(cx, argument(cx, args, 0));
  if (!s) {
    return false;
  }
  if (alerts.dropping) {
    return true;
  }
  bool whole = false;
  std::optional<std::string> text = toUtf8(cx, s, proto::kMaxText, &whole);
  if (!text) {
    return false;
  }
  if (alerts.count == proto::kMaxAlerts || alerts.bytes + text->size() > proto::kMaxAlertBytes) {
    // This one alert past the share still goes, so that the host sees the share exceeded and
    // says so; none after it.
    alerts.dropping = true;
    send(proto::Alert{std::move(*text), current.id});
    return true;
  }
  ++alerts.count;
  alerts.bytes += text->size();
  send(proto::Alert{std::move(*text), current.id});
  return true;
}

// NOLINTNEXTLINE(cert-err58-cpp): constant initialisation; JS_FN makes no call that throws
const JSFunctionSpec kNatives[] = {
    JS_FN("resolve", guarded<nativeResolve>, 1, 0), JS_FN("myIp", guarded<nativeMyIp>, 0, 0),
    JS_FN("myIpEx", guarded<nativeMyIpEx>, 0, 0),   JS_FN("now", guarded<nativeNow>, 0, 0),
    JS_FN("alert", guarded<nativeAlert>, 1, 0),     JS_FS_END};

// Where the engine's queue runs the promise jobs a script queued. A job's uncaught exception (a
// rejection nobody handles is none: the job itself catches it) has nowhere to go and is dropped.
// The engine's interface has no virtual destructor; this object lives as long as the process and
// is never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): as above
class JobEnvironment final : public js::ScriptEnvironmentPreparer {
 public:
  void invoke(JS::HandleObject global, Closure& closure) override {
    JSAutoRealm realm(cx_, global);
    if (!closure(cx_)) {
      JS_ClearPendingException(cx_);
    }
  }
  void attach(JSContext* cx) {
    cx_ = cx;
    js::SetScriptEnvironmentPreparer(cx, this);
  }

 private:
  JSContext* cx_ = nullptr;
} jobEnvironment;
#pragma GCC diagnostic pop

// The pending exception as "name:line:column: message", cleared from the context.
proto::Result failure(JSContext* cx) {
  if (outOfMemory || JS_IsThrowingOutOfMemory(cx)) {
    JS_ClearPendingException(cx);
    return {proto::Result::Code::MemoryLimit, "out of memory"};
  }
  if (!JS_IsExceptionPending(cx)) {
    return {proto::Result::Code::ScriptError, "the script was stopped"};
  }
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) {
    JS_ClearPendingException(cx);
    return {proto::Result::Code::ScriptError, "an exception that could not be read"};
  }
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return {outOfMemory ? proto::Result::Code::MemoryLimit : proto::Result::Code::ScriptError,
            "an exception that could not be read"};
  }
  std::string text;
  if (const JSErrorReport* r = report.report(); r != nullptr && r->filename != nullptr) {
    text = std::string(r->filename) + ":" + std::to_string(r->lineno) + ":" +
           std::to_string(r->column + 1) + ": ";
  }
  const char* message = report.toStringResult().c_str();
  text += message != nullptr ? message : "uncaught exception";
  if (outOfMemory) {
    return {proto::Result::Code::MemoryLimit, cut(std::move(text), proto::kMaxText)};
  }
  return {proto::Result::Code::ScriptError, cut(std::move(text), proto::kMaxText)};
}

bool run(JSContext* cx, std::string_view source, const char* file, JS::MutableHandleValue result) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(file, 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
    return false;
  }
  return JS::Evaluate(cx, options, text, result);
}

// What a non-string answer was, for the host's message.
std::string describeValue(JSContext* cx, JS::HandleValue v) {
  if (v.isNull()) {
    return "null";
  }
  if (v.isUndefined()) {
    return "undefined";
  }
  if (v.isBoolean()) {
    return v.toBoolean() ? "boolean true" : "boolean false";
  }
  if (v.isNumber()) {
    return "a number";
  }
  if (v.isObject()) {
    return JS::IsPromiseObject(JS::RootedObject(cx, &v.toObject())) ? "a promise" : "an object";
  }
  return "a value that is not a string";
}

class Helper {
 public:
  explicit Helper(JSContext* cx) : cx_(cx), global_(cx), entry_(cx) {}

  // Everything that must happen before the sandbox: the global, the runtime, the natives, and a
  // first use of the time zone and the date code so their data is loaded.
  bool prepare(std::string* error) {
    static const JSClass kGlobal = {
        "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};
    JS::RealmOptions options;
    global_ = JS_NewGlobalObject(cx_, &kGlobal, nullptr, JS::FireOnNewGlobalHook, options);
    if (!global_) {
      *error = "cannot create the global object";
      return false;
    }
    realm_.emplace(cx_, global_);
    JS::RootedObject natives(cx_, JS_NewPlainObject(cx_));
    if (!natives || !JS_DefineFunctions(cx_, natives, kNatives) ||
        !JS_DefineProperty(cx_, global_, "__pac", natives, 0)) {
      *error = "cannot define the natives";
      return false;
    }
    JS::RootedValue ignored(cx_);
    // The runtime's value is its entry function: entry(function, url, host) calls the script's
    // entry point around the runtime's per-evaluation state.
    bool fromCache = false;
    if (!runRuntime(cx_, runtimeCache(), &entry_, &fromCache)) {
      *error = "the PAC runtime failed: " + failure(cx_).text;
      return false;
    }
    // Whatever the runtime kept, the natives leave the scripts' reach; so does WebAssembly, a
    // second compiler pipeline no PAC script needs.
    if (!JS_DeleteProperty(cx_, global_, "__pac") ||
        !JS_DeleteProperty(cx_, global_, "WebAssembly")) {
      *error = "cannot remove the natives";
      return false;
    }
#ifdef WEBPROXY_PAC_HELPER_ESCAPE
    if (!defineEscapes(cx_, global_)) {
      *error = "cannot define the escape hatches";
      return false;
    }
#endif
    // Intl and toLocaleString need none: they work on their first use in the sandbox, and
    // warming them up here took about a third of the helper's start.
    static constexpr char kWarmUp[] = "new Date().toString(); Math.random(); /a+b/i.test('aab');";
    if (!run(cx_, kWarmUp, "warm-up", &ignored)) {
      *error = "the engine's warm-up failed: " + failure(cx_).text;
      return false;
    }
    return true;
  }

  proto::Result load(const proto::Load& load) {
    alerts = AlertShare{};
    startMoment(load.utcMs);
    JS::RootedValue ignored(cx_);
    const bool ran = run(cx_, load.script, load.name.c_str(), &ignored);
    js::RunJobs(cx_);
    if (!ran || outOfMemory) {
      return failure(cx_);
    }
    JS::RootedValue function(cx_);
    const char* name = nullptr;
    if (!entryPoint(&function, &name)) {
      return {proto::Result::Code::ScriptError, "script defines no FindProxyForURL function"};
    }
    return {};
  }

  proto::Result evaluate(const proto::Evaluate& request) {
    current = request;
    alerts = AlertShare{};
    startMoment(request.utcMs);
    proto::Result result;
    try {
      result = call(request);
    } catch (const std::bad_alloc&) {
      result = {proto::Result::Code::MemoryLimit, "out of memory"};
    }
    JS_MaybeGC(cx_);
    return result;
  }

 private:
  // FindProxyForURLEx when the script defines it, else FindProxyForURL: as global properties
  // first (function declarations, var), then as top-level let/const/class bindings, which only
  // a name lookup in code sees (so that is paid for only by scripts that need it). False when
  // neither is a function.
  bool entryPoint(JS::MutableHandleValue function, const char** which) {
    static constexpr const char* kNames[] = {"FindProxyForURLEx", "FindProxyForURL"};
    for (const char* name : kNames) {
      bool found = false;
      if (!JS_HasProperty(cx_, global_, name, &found) ||
          (found && !JS_GetProperty(cx_, global_, name, function))) {
        JS_ClearPendingException(cx_);
        continue;
      }
      if (found && function.isObject() && JS::IsCallable(&function.toObject())) {
        *which = name;
        return true;
      }
    }
    for (const char* name : kNames) {
      const std::string lookup =
          std::string("typeof ") + name + " === 'function' ? " + name + " : undefined";
      if (!run(cx_, lookup, "lookup", function)) {
        JS_ClearPendingException(cx_);
        continue;
      }
      if (function.isObject() && JS::IsCallable(&function.toObject())) {
        *which = name;
        return true;
      }
    }
    return false;
  }

  proto::Result call(const proto::Evaluate& request) {
    JS::RootedValue function(cx_);
    const char* name = nullptr;
    if (!entryPoint(&function, &name)) {
      return {proto::Result::Code::ScriptError, "script defines no FindProxyForURL function"};
    }
    JS::RootedValueArray<3> args(cx_);
    JS::RootedString url(cx_, newString(cx_, request.url));
    JS::RootedString host(cx_, newString(cx_, request.host));
    if (!url || !host) {
      return failure(cx_);
    }
    args[0].set(function);
    args[1].setString(url);
    args[2].setString(host);
    JS::RootedValue answer(cx_);
    const bool called = JS::Call(cx_, JS::UndefinedHandleValue, entry_, args, &answer);
    // The jobs the call queued run before its answer is taken, as they would before the script's
    // next turn.
    js::RunJobs(cx_);
    if (!called || outOfMemory) {
      return failure(cx_);
    }
    if (!answer.isString()) {
      return {proto::Result::Code::BadAnswer,
              std::string(name) + " returned " + describeValue(cx_, answer) + ", not a string"};
    }
    bool whole = false;
    std::optional<std::string> text = toUtf8(cx_, answer.toString(), proto::kMaxText, &whole);
    if (!text) {
      return failure(cx_);
    }
    if (!whole) {
      return {proto::Result::Code::BadAnswer,
              "an answer of " + std::to_string(JS_GetStringLength(answer.toString())) +
                  " characters, more than " + std::to_string(proto::kMaxText) + " bytes"};
    }
    // The host reads its answers as text; what follows a NUL would be lost to some readers.
    if (text->find('\0') != std::string::npos) {
      return {proto::Result::Code::BadAnswer, "an answer with a NUL character"};
    }
    return {proto::Result::Code::Ok, std::move(*text)};
  }

  JSContext* cx_;
  JS::PersistentRootedObject global_;
  JS::PersistentRootedValue entry_;
  std::optional<JSAutoRealm> realm_;
};

// The engine's background threads: two where there are two processors (one compiling for the
// JIT while the other sweeps for the GC), else one. The engine would start one per processor up
// to eight; each costs about 0.1 ms of the helper's start, and a PAC script gives them little to
// do.
unsigned engineThreads() { return sysconf(_SC_NPROCESSORS_ONLN) > 1 ? 2u : 1u; }

int serve() {
  // A session of its own: a terminal's job control (Ctrl-Z, Ctrl-C) is for the host; the helper
  // ends with its socket, and a stop it did not ask for is of no use to it.
  setsid();
  std::string error;
  if (!dropPrivileges(&error)) {
    error = "cannot drop privileges: " + error;
  }
  // One malloc arena for every thread: each further arena would reserve 64 MiB of address space
  // (transiently 128), which the address-space limit would count against the script.
  mallopt(M_ARENA_MAX, 1);
  // Whether to poll the socket before sleeping: asked now, since sysconf reads files that the
  // sandbox refuses.
  spin::useful();
  startHangupWatch();
  // The JIT stays: without it a large script takes about four times as long per evaluation
  // (5,000 shExpMatch rules: 4.0 ms against 1.0 ms) and a typical one half as long again (28
  // against 19 us). Its code is never writable and executable at once (the engine writes code
  // through a read-write mapping it then turns read-execute), and the filter refuses any
  // mapping that would be both.
  registerEngineBuildId();
  if (!JS_Init() || !startEngineThreads(engineThreads())) {
    return 2;
  }
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (cx == nullptr) {
    return 2;
  }
  JS_SetNativeStackQuota(cx, stackQuota());
  if (!js::UseInternalJobQueues(cx)) {
    return 2;
  }
  jobEnvironment.attach(cx);
  JS::SetReduceMicrosecondTimePrecisionCallback(scriptClockUs);
  JS::SetOutOfMemoryCallback(cx, onOutOfMemory, nullptr);
  memoryLimitFrame = proto::encode(proto::HelperMessage{proto::Result{
      proto::Result::Code::MemoryLimit, "out of memory where the engine cannot recover"}});
  js::AutoEnterOOMUnsafeRegion::setAnnotateOOMAllocationSizeCallback(onFatalOutOfMemory);
  Helper helper(cx);
  // The self-hosted code from the build's cache: compiling it took half of the helper's start.
  bool selfHostedFromCache = false;
  const bool ready = error.empty() && initSelfHosted(cx, selfHostedCache(), &selfHostedFromCache) &&
                     helper.prepare(&error);
  if (error.empty() && !ready) {
    error = "cannot initialise the engine";
  }

  proto::HostMessage first = receive();
  const auto* load = std::get_if<proto::Load>(&first);
  if (load == nullptr) {
    return 1;
  }
  if (ready) {
    JS_SetGCParameter(
        cx, JSGC_MAX_BYTES,
        static_cast<uint32_t>(std::min<std::uint64_t>(load->memoryLimit, UINT32_MAX)));
    if (!enterSandbox(load->memoryLimit, &error)) {
      error = "cannot enter the sandbox: " + error;
    }
  }
  if (!error.empty()) {
    send(proto::Result{proto::Result::Code::ScriptError, cut(error, proto::kMaxText)});
    return 1;
  }
  proto::Result loaded = helper.load(*load);
  const bool ok = loaded.code == proto::Result::Code::Ok;
  send(loaded);
  if (!ok) {
    return 0;
  }
  first = proto::Reply{};  // the script's text is no longer needed

  for (;;) {
    proto::Evaluate request;
    if (pendingNext < pending.size()) {
      request = std::move(pending[pendingNext]);
      if (++pendingNext == pending.size()) {
        pending.clear();
        pendingNext = 0;
      }
    } else {
      proto::HostMessage message = receive();
      auto* next = std::get_if<proto::Evaluate>(&message);
      if (next == nullptr || next->id == 0) {
        return 1;
      }
      request = std::move(*next);
    }
    // The frame the fatal out-of-memory path sends names this evaluation (written in place:
    // that path must not allocate).
    for (std::size_t i = 0; i < 4; ++i) {
      memoryLimitFrame[proto::kIdOffset + i] = static_cast<char>((request.id >> (8 * i)) & 0xffu);
    }
    proto::Result result = helper.evaluate(request);
    result.id = request.id;
    const bool fatal = result.code == proto::Result::Code::MemoryLimit;
    send(result);
    if (fatal) {
      return 0;  // the engine's state after running out of memory is not to be trusted
    }
  }
}

}  // namespace
}  // namespace webproxy::pac::helper

// _exit: once sandboxed, the exit handlers of the engine and the C++ runtime would make calls the
// filter forbids (and nothing needs flushing).
int main() {
  try {
    _exit(webproxy::pac::helper::serve());
  } catch (const std::bad_alloc&) {
    webproxy::pac::helper::onFatalOutOfMemory(0);
    _exit(0);
  }
}
