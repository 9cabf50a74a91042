// SPDX-License-Identifier: MIT
// A temporary directory for a test's configuration files, removed with everything in it.
#ifndef WEBPROXY_TESTS_CONFIG_TEMP_DIR_H_
#define WEBPROXY_TESTS_CONFIG_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace webproxy::system::testing {

// Creates a uniquely named directory on construction, lets tests write files into it by name, and
// deletes the whole tree on destruction. Copying is disabled because two owners would remove the
// same directory.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "webproxy-config-XXXXXX").string();
    // The trailing X characters are replaced in place, so the string must be writable and holds
    // the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << "cannot write " << name;
  }

 private:
  std::string path_;
};

}  // namespace webproxy::system::testing

#endif  // WEBPROXY_TESTS_CONFIG_TEMP_DIR_H_
