// SPDX-License-Identifier: MIT
// Test-only natives that try to leave the sandbox, to show that its filter kills the helper.
#include "pac/helper/escape.h"

#include <fcntl.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/PropertyAndElement.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace webproxy::pac::helper {
namespace {

// Each native runs one operation directly and hands its raw integer result to the script, except
// the descriptor probe, which builds a string. They share the engine's native signature, where
// returning false means that an exception is pending. The table at the end gathers them, and
// defineEscapes puts them on the global object.
bool escapeOpen(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedString path(cx, JS::ToString(cx, args.get(0)));
  if (!path) {
    return false;
  }
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, path);
  if (!chars) {
    return false;
  }
  args.rval().setInt32(::open(chars.get(), O_RDONLY | O_CLOEXEC));
  return true;
}

bool escapeSocket(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setInt32(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return true;
}

bool escapeFork(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const pid_t pid = ::fork();
  // The child leaves at once, so it never returns into the engine; the parent gets the child's
  // pid, or -1 on failure.
  if (pid == 0) {
    _exit(0);
  }
  args.rval().setInt32(pid);
  return true;
}

bool escapeThread(JSContext*, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  pthread_t thread;
  // Unlike the other calls, this returns an error number instead of setting errno: 0 means the
  // thread started.
  const int rc = pthread_create(
      &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  args.rval().setInt32(rc);
  return true;
}

// The descriptors open in the helper, found with poll() (allowed) rather than /proc or fcntl.
bool escapeDescriptors(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string open;
  for (int fd = 0; fd < 1024; ++fd) {
    pollfd p{fd, 0, 0};
    // POLLNVAL is reported even with no events requested, and the zero timeout keeps the probe
    // from waiting. With 0 to 3 open, descriptor 4 sets POLLNVAL and is left out, giving
    // "0,1,2,3".
    if (::poll(&p, 1, 0) >= 0 && (p.revents & POLLNVAL) == 0) {
      open += (open.empty() ? "" : ",") + std::to_string(fd);
    }
  }
  JSString* s = JS_NewStringCopyN(cx, open.data(), open.size());
  if (s == nullptr) {
    return false;
  }
  args.rval().setString(s);
  return true;
}

// NOLINTNEXTLINE(cert-err58-cpp): constant initialisation; JS_FN makes no call that throws
const JSFunctionSpec kEscapes[] = {
    JS_FN("escapeDescriptors", escapeDescriptors, 0, 0), JS_FN("escapeOpen", escapeOpen, 1, 0),
    JS_FN("escapeSocket", escapeSocket, 0, 0),           JS_FN("escapeFork", escapeFork, 0, 0),
    JS_FN("escapeThread", escapeThread, 0, 0),           JS_FS_END};

}  // namespace

// Helper::prepare calls this before enterSandbox, so only the later calls from the script meet the
// filter.
bool defineEscapes(JSContext* cx, JS::HandleObject global) {
  return JS_DefineFunctions(cx, global, kEscapes);
}

}  // namespace webproxy::pac::helper
