// SPDX-License-Identifier: MIT
// Runs the fuzzer's check over files and folders of inputs, once in the "C"
// locale and once in a UTF-8 locale, for builds without libFuzzer.
// Exit codes: 0 all agreed, 1 usage or no input found, 2 unreadable input;
// a disagreement aborts.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "proxy_list_check.h"

namespace {

bool replayFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    std::fprintf(stderr, "corpus_replay: cannot read %s\n", path.c_str());
    return false;
  }
  const auto input = webproxy::fuzzing::decodeInput(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  for (const char* locale : {"C", "C.UTF-8"}) {
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    webproxy::fuzzing::checkProxyList(input.list, input.url);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: corpus_replay FILE_OR_FOLDER...\n", stderr);
    return 1;
  }
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code error;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        if (entry.is_regular_file(error)) files.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(path, error)) {
      files.push_back(path);
    }
    if (files.empty()) {
      std::fprintf(stderr, "corpus_replay: no input in %s\n", argv[i]);
      return 1;
    }
    for (const auto& file : files) {
      if (!replayFile(file)) return 2;
      ++replayed;
    }
  }
  std::printf("corpus_replay: %zu inputs agree\n", replayed);
  return 0;
}
