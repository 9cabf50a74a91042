// Small view-based text helpers shared by the record sources.
#ifndef WEBPROXY_SRC_RECORD_TEXT_H_
#define WEBPROXY_SRC_RECORD_TEXT_H_

#include <string_view>

namespace webproxy::detail {

// The part of `text` after the first occurrence of `marker`; the whole text when
// the marker is empty or does not occur. A view into `text`, never a copy.
inline std::wstring_view textAfterFirst(std::wstring_view text, std::wstring_view marker) noexcept {
  if (marker.empty()) return text;
  const auto pos = text.find(marker);
  return pos == std::wstring_view::npos ? text : text.substr(pos + marker.size());
}

}  // namespace webproxy::detail

#endif  // WEBPROXY_SRC_RECORD_TEXT_H_
