// SPDX-License-Identifier: MIT
// The C interface over SystemProxies: proxy URLs in one block of memory per answer.
#include "webproxy/system/capi.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "webproxy/system/proxy_url.h"
#include "webproxy/system/system_proxies.h"

struct qvwebproxy_system {
  std::shared_ptr<const webproxy::system::SystemProxies> proxies;
};

namespace {

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;  // the range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      low = lead == 0xe0 ? 0xa0 : 0x80;
      high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      low = lead == 0xf0 ? 0x90 : 0x80;
      high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
      return false;
    }
    if (i + length > text.size()) {
      return false;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0U) != 0x80U) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// The URLs as one allocation: the pointers, their NULL, then the strings they point into, so
// that a single free() releases it all.
char** pack(const std::vector<std::string>& urls) {
  std::size_t bytes = (urls.size() + 1) * sizeof(char*);
  for (const std::string& url : urls) {
    bytes += url.size() + 1;
  }
  void* block =
      std::malloc(bytes);  // NOLINT(cppcoreguidelines-no-malloc): freed by C callers' call
  if (block == nullptr) {
    return nullptr;
  }
  auto** array = static_cast<char**>(block);
  char* text = reinterpret_cast<char*>(array + urls.size() + 1);  // NOLINT
  for (std::size_t k = 0; k < urls.size(); ++k) {
    std::memcpy(text, urls[k].c_str(), urls[k].size() + 1);
    array[k] = text;
    text += urls[k].size() + 1;
  }
  array[urls.size()] = nullptr;
  return array;
}

}  // namespace

extern "C" {

qvwebproxy_system* qvwebproxy_system_new(void) {
  try {
    auto self = std::make_unique<qvwebproxy_system>();
    self->proxies = webproxy::system::SystemProxies::create();
    return self.release();
  } catch (...) {
    return nullptr;  // create() reports what it cannot read and goes on: only memory is left
  }
}

char** qvwebproxy_system_get_proxies(qvwebproxy_system* self, const char* url) {
  try {
    std::vector<std::string> urls;
    if (self != nullptr && url != nullptr && validUtf8(url)) {
      try {
        for (const webproxy::system::Proxy& proxy : self->proxies->proxiesFor(url)) {
          urls.push_back(webproxy::system::toUrl(proxy, true));
        }
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception&) {
        urls.clear();  // no lookup fails by design; should one, go direct as on any failure
      }
    }
    if (urls.empty()) {
      urls.emplace_back("direct://");
    }
    return pack(urls);
  } catch (...) {
    return nullptr;
  }
}

void qvwebproxy_system_free_proxies(char** proxies) {
  std::free(proxies);  // NOLINT(cppcoreguidelines-no-malloc): allocated by pack
}

void qvwebproxy_system_free(qvwebproxy_system* self) { delete self; }

}  // extern "C"
