// SPDX-License-Identifier: MIT
// Auto-detection by DNS: the machine's domain, the wpad host names it devolves to, the fetch.
#include "config/wpad.h"

#include <libpsl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace webproxy::system::detail {
namespace {

using Clock = std::chrono::steady_clock;

// `name` in lower case without a final dot when it is a plain ASCII host name of letters,
// digits and hyphens in labels of 1 to 63; else "". Names outside ASCII would need IDNA.
std::string normaliseDomain(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return {};
  std::size_t label = 0;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.') {
      if (label == 0) return {};
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      if (++label > 63) return {};
    } else {
      return {};
    }
  }
  return label == 0 ? std::string() : name;
}

// The part of a fully qualified name after its first dot, or "" when that is not a domain of
// two labels at least (such as "localdomain"): no wpad host could come of it.
std::string domainOf(const std::string& fqdn) {
  const std::size_t dot = fqdn.find('.');
  if (dot == std::string::npos) return {};
  std::string domain = normaliseDomain(fqdn.substr(dot + 1));
  return domain.find('.') == std::string::npos ? std::string() : domain;
}

// The canonical name of `host` from getaddrinfo, or "" when it has none within `timeout`. The
// lookup runs on a thread of its own, left to finish alone when it takes longer: the resolver's
// own time limits are per server and per try, and may add up to far more.
std::string canonicalName(const std::string& host, std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string name;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, host] {
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::string name;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
        if (found != nullptr && found->ai_canonname != nullptr) name = found->ai_canonname;
        freeaddrinfo(found);
      }
      const std::lock_guard<std::mutex> lock(shared->mutex);
      shared->name = std::move(name);
      shared->finished = true;
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  if (!shared->done.wait_for(lock, timeout, [&] { return shared->finished; })) return {};
  return shared->name;
}

std::string searchDomain(const std::string& resolvConf) {
  std::ifstream file(resolvConf);
  std::string line, first;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword, domain;
    if (!(words >> keyword) || (keyword != "search" && keyword != "domain")) continue;
    first = (words >> domain) ? normaliseDomain(domain) : std::string();
  }
  return first;
}

bool isPublicSuffix(const std::string& domain) {
  static const psl_ctx_t* const kSuffixes = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  // Without a list, only the two-label floor holds.
  return kSuffixes != nullptr && psl_is_public_suffix2(kSuffixes, domain.c_str(),
                                                       PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

std::string machineDomain(const WpadOptions& options, std::chrono::milliseconds timeout) {
  char buffer[256] = "";
  const std::string host = options.hostName                              ? *options.hostName
                           : gethostname(buffer, sizeof buffer - 1) == 0 ? buffer
                                                                         : "";
  if (!host.empty()) {
    // Only a bare name is qualified through the resolver; a dotted one already says its domain.
    const std::string domain =
        domainOf(host.find('.') == std::string::npos ? canonicalName(host, timeout) : host);
    if (!domain.empty()) return domain;
  }
  return searchDomain(options.resolvConf);
}

std::vector<std::string> wpadCandidates(std::string_view domain) {
  std::vector<std::string> urls;
  std::string name = normaliseDomain(std::string(domain));
  while (!name.empty() && name.find('.') != std::string::npos && !isPublicSuffix(name)) {
    urls.push_back("http://wpad." + name + "/wpad.dat");
    name.erase(0, name.find('.') + 1);
  }
  return urls;
}

WpadResult detectScript(const WpadOptions& options, const FetchLimits& limits) {
  const Clock::time_point deadline = Clock::now() + options.timeout;
  WpadResult result;
  const std::string domain =
      options.domain ? normaliseDomain(*options.domain) : machineDomain(options, left(deadline));
  if (domain.empty()) {
    result.error = options.domain ? "auto-detection: \"" + *options.domain + "\" is no DNS domain"
                                  : "auto-detection: this machine has no DNS domain (neither its "
                                    "host name nor " +
                                        options.resolvConf + " gives one)";
    return result;
  }
  const std::vector<std::string> candidates = wpadCandidates(domain);
  if (candidates.empty()) {
    result.error = "auto-detection: the domain " + domain + " gives no wpad host to try";
    return result;
  }
  std::string tried;
  for (const std::string& url : candidates) {
    FetchLimits bounded = limits;
    bounded.timeout = std::min(limits.timeout, left(deadline));
    if (bounded.timeout.count() <= 0) {
      tried +=
          "; the time limit of " + std::to_string(options.timeout.count()) + " ms ended the search";
      break;
    }
    FetchResult fetched = fetchScript(url, bounded);
    if (fetched.ok) {
      result.ok = true;
      result.url = url;
      result.text = std::move(fetched.text);
      return result;
    }
    tried += (tried.empty() ? "" : "; ") + fetched.error;
  }
  result.error = "auto-detection found no script for the domain " + domain + ": " + tried;
  return result;
}

}  // namespace webproxy::system::detail
