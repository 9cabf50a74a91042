// SPDX-License-Identifier: MIT
// Small view-based text helpers shared by the record sources.
#ifndef WEBPROXY_SRC_RECORD_TEXT_H_
#define WEBPROXY_SRC_RECORD_TEXT_H_

#include <string_view>

namespace webproxy::detail {

// The part of `text` after the first occurrence of `marker`; the whole text when
// the marker is empty or does not occur. A view into `text`, never a copy.
// A plain loop rather than find(): the texts are short, and it inlines where
// find() would call into the C library for every candidate first character.
inline std::wstring_view textAfterFirst(std::wstring_view text, std::wstring_view marker) noexcept {
  const auto m = marker.size();
  if (m == 0 || text.size() < m) return text;
  for (std::size_t i = 0; i + m <= text.size(); ++i) {
    std::size_t j = 0;
    while (j != m && text[i + j] == marker[j]) ++j;
    if (j == m) return text.substr(i + m);
  }
  return text;
}

}  // namespace webproxy::detail

#endif  // WEBPROXY_SRC_RECORD_TEXT_H_
