// SPDX-License-Identifier: MIT
// ThreadSanitizer's suppressions for the tests that load GLib in their own process or children.
//
// GLib is not instrumented, and its locks (futexes of its own) are invisible to the sanitizer, so
// what GLib's threads (dconf's worker, GDBus's) do among themselves would be reported as races.
// The library's own code stays checked.
extern "C" const char* __tsan_default_suppressions();   // NOLINT
extern "C" const char* __tsan_default_suppressions() {  // NOLINT
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libdconfsettings.so\n";
}
