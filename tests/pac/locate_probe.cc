// SPDX-License-Identifier: MIT
// A host that loads a script with the helper found by default (no option, no environment) and
// prints what happened: run by the locate test against copies of the library laid out in
// various ways. With an argument, first removes that file (the library's own, say).
#include <unistd.h>
#include <webproxy/pac/pac.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  unsetenv("QVWEBPROXY_PAC_HELPER");
  if (argc > 1 && unlink(argv[1]) != 0) {
    std::cout << "cannot remove " << argv[1] << '\n';
    return 2;
  }
  std::string error;
  auto engine = webproxy::pac::Engine::load("function FindProxyForURL() { return 'DIRECT'; }",
                                            "probe.pac", {}, &error);
  if (!engine) {
    std::cout << "failed: " << error << '\n';
    return 1;
  }
  const webproxy::pac::Evaluation evaluation = engine->evaluate("http://a/");
  std::cout << (evaluation.ok() ? "answered " + evaluation.answer : "failed: " + evaluation.error)
            << '\n';
  return evaluation.ok() ? 0 : 1;
}
