// SPDX-License-Identifier: MIT
// Argument checks of the selection constructors.
#ifndef WEBPROXY_SRC_SELECTION_REQUIRE_H_
#define WEBPROXY_SRC_SELECTION_REQUIRE_H_

#include <memory>
#include <stdexcept>
#include <utility>

namespace webproxy::detail {

// Passes `pointer` through, or throws std::invalid_argument with `message`
// (which names the argument) when it is null.
template <class T>
std::shared_ptr<T> requireNonNull(std::shared_ptr<T> pointer, const char* message) {
  if (!pointer) throw std::invalid_argument(message);
  return pointer;
}

}  // namespace webproxy::detail

#endif  // WEBPROXY_SRC_SELECTION_REQUIRE_H_
