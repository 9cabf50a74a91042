// SPDX-License-Identifier: MIT
// Engine start-up from the build-time caches, and the making of those caches.
#include "pac/helper/startup.h"

#include <elf.h>
#include <js/BuildId.h>
#include <js/CompilationAndEvaluation.h>
#include <js/HelperThreadAPI.h>
#include <js/Initialization.h>
#include <js/SourceText.h>
#include <js/Transcoding.h>
#include <js/experimental/JSStencil.h>
#include <link.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

#include "pac/helper/runtime_text.h"

namespace webproxy::pac::helper {
namespace {

struct NoteSearch {
  std::uintptr_t inside = 0;  // an address in the library sought
  std::string hex;            // its build id, in hex
};

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The GNU build id of the loaded object that maps search->inside, read from its notes in memory
// (no file is opened).
int findBuildId(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<NoteSearch*>(data);
  bool mapsIt = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && !mapsIt; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    mapsIt = segment.p_type == PT_LOAD && search->inside >= start &&
             search->inside - start < segment.p_memsz;
  }
  if (!mapsIt) {
    return 0;
  }
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) {
      continue;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader gives the notes' place as a number
    const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    std::size_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= segment.p_memsz) {
      ElfW(Nhdr) note{};
      std::memcpy(&note, notes + at, sizeof note);
      const std::size_t name = at + sizeof note;
      const std::size_t desc = name + align4(note.n_namesz);
      const std::size_t next = desc + align4(note.n_descsz);
      if (next > segment.p_memsz) {
        break;
      }
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(notes + name, "GNU", 4) == 0 && note.n_descsz > 0) {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (std::size_t k = 0; k < note.n_descsz; ++k) {
          search->hex += kDigits[notes[desc + k] >> 4];
          search->hex += kDigits[notes[desc + k] & 15];
        }
        return 1;
      }
      at = next;
    }
  }
  return 1;
}

bool giveBuildId(JS::BuildIdCharVector* out) {
  // Never empty: the engine expects an id even where no cache is trusted.
  const std::string& id = engineBuildId();
  const std::string_view given = id.empty() ? std::string_view("qvwebproxy-pac") : id;
  return out->append(given.data(), given.size());
}

// Set by the engine's writer callback, which it calls only when it compiled the self-hosted
// code, that is when it did not take the cache.
bool selfHostedCompiled = false;
std::vector<std::uint8_t>* selfHostedOut = nullptr;

bool noteCompiled(JSContext*, JS::SelfHostedCache) {
  selfHostedCompiled = true;
  return true;
}

bool keepCompiled(JSContext*, JS::SelfHostedCache compiled) {
  selfHostedOut->assign(compiled.begin(), compiled.end());
  return true;
}

// The same options for the cache and for compiling from source. Parsed whole: the cache then
// holds every function's bytecode, so the first call of a PAC function parses nothing.
void runtimeOptions(JS::CompileOptions& options) {
  options.setFileAndLine("pac_runtime.js", 1);
  options.setForceFullParse();
}

bool compileRuntime(JSContext* cx, JS::MutableHandleValue result) {
  JS::CompileOptions options(cx);
  runtimeOptions(options);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, kRuntimeText, kRuntimeSize, JS::SourceOwnership::Borrowed)) {
    return false;
  }
  return JS::Evaluate(cx, options, text, result);
}

// The engine's background threads: it asks for a task to be run (dispatch), a thread runs it.
constexpr std::size_t kThreadStack = 2u << 20;
struct Pool {
  std::mutex lock;
  std::condition_variable work;
  std::condition_variable started;
  unsigned pending = 0;
  unsigned running = 0;
};
Pool* pool = nullptr;  // lives as long as the process

void dispatch(JS::DispatchReason) {
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    ++pool->pending;
  }
  pool->work.notify_one();
}

void* engineThread(void*) {
  std::unique_lock<std::mutex> hold(pool->lock);
  ++pool->running;
  pool->started.notify_all();
  for (;;) {
    pool->work.wait(hold, [] { return pool->pending > 0; });
    --pool->pending;
    hold.unlock();
    JS::RunHelperThreadTask();
    hold.lock();
  }
}

}  // namespace

bool startEngineThreads(unsigned count) {
  pool = new Pool;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kThreadStack) != 0 ||
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) != 0) {
    return false;
  }
  unsigned made = 0;
  for (; made < count; ++made) {
    pthread_t thread{};
    if (pthread_create(&thread, &attributes, engineThread, nullptr) != 0) {
      break;
    }
  }
  pthread_attr_destroy(&attributes);
  if (made == 0) {
    return false;
  }
  std::unique_lock<std::mutex> hold(pool->lock);
  pool->started.wait(hold, [made] { return pool->running == made; });
  JS::SetHelperThreadTaskCallback(dispatch, made, kThreadStack);
  return true;
}

const std::string& engineBuildId() {
  static const std::string kId = [] {
    // The version string is the engine's own constant, so it lies inside the library.
    const char* version = JS_GetImplementationVersion();
    NoteSearch search;
    search.inside = reinterpret_cast<std::uintptr_t>(version);
    dl_iterate_phdr(findBuildId, &search);
    return search.hex.empty() ? std::string() : std::string(version) + " " + search.hex;
  }();
  return kId;
}

void registerEngineBuildId() { JS::SetProcessBuildIdOp(giveBuildId); }

std::string runtimeCacheId() {
  if (engineBuildId().empty()) {
    return {};
  }
  const std::uint64_t sum =
      checksum(Bytes{reinterpret_cast<const std::uint8_t*>(kRuntimeText), kRuntimeSize});
  return engineBuildId() + " pac_runtime.js " + std::to_string(sum);
}

bool initSelfHosted(JSContext* cx, Bytes cache, bool* fromCache) {
  const Bytes payload = unwrapCache(cache, engineBuildId());
  selfHostedCompiled = false;
  // Without a payload the engine compiles and would not call the writer.
  const bool ok = payload.empty()
                      ? JS::InitSelfHostedCode(cx)
                      : JS::InitSelfHostedCode(cx, JS::SelfHostedCache(payload.data, payload.size),
                                               noteCompiled);
  *fromCache = ok && !payload.empty() && !selfHostedCompiled;
  return ok;
}

bool runRuntime(JSContext* cx, Bytes cache, JS::MutableHandleValue result, bool* fromCache) {
  *fromCache = false;
  const Bytes payload = unwrapCache(cache, runtimeCacheId());
  if (payload.empty()) {
    return compileRuntime(cx, result);
  }
  JS::CompileOptions options(cx);
  runtimeOptions(options);
  // The cache is part of the executable: the engine may use its bytes in place.
  options.borrowBuffer = true;
  options.usePinnedBytecode = true;
  JS::Stencil* decoded = nullptr;
  const JS::TranscodeResult rc = JS::DecodeStencil(
      cx, JS::DecodeOptions(options), JS::TranscodeRange(payload.data, payload.size), &decoded);
  if (rc == JS::TranscodeResult::Throw) {
    return false;
  }
  if (rc != JS::TranscodeResult::Ok || decoded == nullptr) {
    JS_ClearPendingException(cx);
    return compileRuntime(cx, result);
  }
  RefPtr<JS::Stencil> stencil = already_AddRefed<JS::Stencil>(decoded);
  JS::RootedScript script(
      cx, JS::InstantiateGlobalStencil(cx, JS::InstantiateOptions(options), stencil));
  if (!script || !JS_ExecuteScript(cx, script, result)) {
    return false;
  }
  *fromCache = true;
  return true;
}

bool makeSelfHostedCache(JSContext* cx, std::vector<std::uint8_t>* envelope) {
  std::vector<std::uint8_t> compiled;
  selfHostedOut = &compiled;
  const bool ok = JS::InitSelfHostedCode(cx, nullptr, keepCompiled);
  selfHostedOut = nullptr;
  if (!ok || compiled.empty()) {
    return false;
  }
  *envelope = wrapCache(engineBuildId(), Bytes{compiled.data(), compiled.size()});
  return true;
}

bool makeRuntimeCache(JSContext* cx, std::vector<std::uint8_t>* envelope) {
  JS::CompileOptions options(cx);
  runtimeOptions(options);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, kRuntimeText, kRuntimeSize, JS::SourceOwnership::Borrowed)) {
    return false;
  }
  RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, options, text);
  JS::TranscodeBuffer buffer;
  if (!stencil || JS::EncodeStencil(cx, stencil, buffer) != JS::TranscodeResult::Ok) {
    return false;
  }
  *envelope = wrapCache(runtimeCacheId(), Bytes{buffer.begin(), buffer.length()});
  return true;
}

}  // namespace webproxy::pac::helper
