// SPDX-License-Identifier: MIT
// The run-time loader both GIO and libcurl go through: what it binds, and how its failures read.
#include "config/dynamic_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace webproxy::system::detail {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DynamicLibrary, BindsEntryPointsThatCanBeCalled) {
  DynamicLibrary libc("libc.so.6");
  pid_t (*processId)() = nullptr;
  libc.bind("getpid", processId);
  EXPECT_EQ(libc.error(), "");
  ASSERT_NE(processId, nullptr);
  EXPECT_EQ(processId(), getpid());
}

TEST(DynamicLibrary, TheFirstMissingNameIsTheErrorAndLaterBindsDoNothing) {
  DynamicLibrary libc("libc.so.6");
  pid_t (*processId)() = nullptr;
  pid_t (*missing)() = nullptr;
  libc.bind("qvwebproxy_no_such_function", missing);
  libc.bind("getpid", processId);
  libc.bind("qvwebproxy_nor_this_one", missing);
  EXPECT_EQ(libc.error(), "libc.so.6 has no qvwebproxy_no_such_function");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(processId, nullptr);  // binding stops at the first failure
}

TEST(DynamicLibrary, AMissingLibrarySaysWhyAndBindsNothing) {
  DynamicLibrary absent("libqvwebproxy-absent.so.0");
  pid_t (*processId)() = nullptr;
  absent.bind("getpid", processId);
  EXPECT_THAT(absent.error(), StartsWith("cannot load libqvwebproxy-absent.so.0: "));
  EXPECT_THAT(absent.error(), HasSubstr("No such file"));  // dlerror's own cause kept
  EXPECT_EQ(processId, nullptr);
}

}  // namespace
}  // namespace webproxy::system::detail
