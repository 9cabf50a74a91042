// SPDX-License-Identifier: MIT
// The environment reading against curl itself: for each case, a forked child sets the variables
// in its own environment and lets libcurl open the URL; which loopback port curl then tries
// (each proxy variable names its own closed port, every URL port 9) says whether it chose a
// proxy and which one. The same environment through the library's reader must choose alike.
// Only loopback is ever contacted: names resolve to 127.0.0.1 through CURLOPT_RESOLVE.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "url/url.h"

namespace webproxy::system::detail {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

constexpr int kDirect = 9;  // the port of every URL below

// The port curl's first connection attempt goes to, from its verbose "Trying host:port..." line.
int debugCallback(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* user) {
  auto* port = static_cast<int*>(user);
  if (type != CURLINFO_TEXT || *port != 0) {
    return 0;
  }
  std::string line(data, size);
  if (line.rfind("  Trying ", 0) != 0) {
    return 0;
  }
  std::size_t colon = line.rfind(':');
  if (colon != std::string::npos) {
    *port = std::atoi(line.c_str() + colon + 1);
  }
  return 0;
}

// In a child with `variables` in its environment: the port curl tries for `url`; -1 on failure.
int curlChooses(const Variables& variables, const std::string& url) {
  int fds[2];
  if (pipe(fds) != 0) {
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                             "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY", "HTTP_PROXY"}) {
      unsetenv(name);
    }
    for (const auto& [name, value] : variables) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    int port = 0;
    CURL* curl = curl_easy_init();
    std::optional<url::Url> parsed = url::parseUrl(url);
    curl_slist* resolve = nullptr;
    if (parsed && !parsed->ip) {
      std::string pin = parsed->host + ":" + std::to_string(kDirect) + ":127.0.0.1";
      resolve = curl_slist_append(nullptr, pin.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, debugCallback);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &port);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);  // should something listen there
    curl_easy_perform(curl);
    if (write(fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
      _exit(2);
    }
    _exit(0);
  }
  close(fds[1]);
  int port = -1;
  if (read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
    port = -1;
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return port;
}

// The port the library's reading chooses: its proxy's, or the URL's own when it goes direct.
// The always-direct hosts, which curl does not know, are left out of this comparison.
int libraryChooses(const Variables& variables, const std::string& url) {
  Environment environment(variables.begin(), variables.end());
  std::optional<Configuration> config = readEnvironment(environment, nullptr);
  std::optional<url::Url> parsed = url::parseUrl(url);
  if (!config || !parsed || config->bypass.matches(*parsed)) {
    return kDirect;
  }
  const std::vector<Proxy>& proxies = config->manual.forScheme(parsed->scheme);
  return proxies.empty() ? kDirect : proxies.front().port;
}

TEST(EnvironmentAgainstCurl, ChoosesTheSameProxy) {
  const Variables http{{"http_proxy", "127.0.0.1:11"}};
  auto withNoProxy = [](const char* name, const char* value) {
    return Variables{{"http_proxy", "127.0.0.1:11"}, {name, value}};
  };
  const std::pair<Variables, const char*> cases[] = {
      {http, "http://a.example:9/"},
      {http, "https://a.example:9/"},
      {http, "ftp://a.example:9/"},
      {{{"http_proxy", "http://127.0.0.1:11/"}}, "http://a.example:9/"},
      {{{"http_proxy", "127.0.0.1"}}, "http://a.example:9/"},  // curl's default port, 1080
      {{{"https_proxy", "https://127.0.0.1"}}, "https://a.example:9/"},
      {{{"HTTP_PROXY", "127.0.0.1:18"}}, "http://a.example:9/"},
      {{{"HTTPS_PROXY", "127.0.0.1:15"}}, "https://a.example:9/"},
      {{{"https_proxy", "127.0.0.1:12"}, {"HTTPS_PROXY", "127.0.0.1:15"}}, "https://a.example:9/"},
      {{{"FTP_PROXY", "127.0.0.1:16"}}, "ftp://a.example:9/"},
      {{{"http_proxy", ""}, {"all_proxy", "127.0.0.1:14"}}, "http://a.example:9/"},
      {{{"http_proxy", "127.0.0.1:11"}, {"ALL_PROXY", "socks5://127.0.0.1:17"}},
       "http://a.example:9/"},
      {{{"http_proxy", "127.0.0.1:11"}, {"ALL_PROXY", "socks5://127.0.0.1:17"}},
       "ftp://a.example:9/"},
      {{{"all_proxy", "127.0.0.1:14"}, {"ALL_PROXY", "127.0.0.1:17"}}, "https://a.example:9/"},
      {withNoProxy("no_proxy", "example.org"), "http://www.example.org:9/"},
      {withNoProxy("no_proxy", "example.org"), "http://example.org:9/"},
      {withNoProxy("no_proxy", "example.org"), "http://notexample.org:9/"},
      {withNoProxy("no_proxy", "example.org"), "http://example.org.evil:9/"},
      {withNoProxy("no_proxy", "EXAMPLE.org"), "http://Www.Example.ORG:9/"},
      {withNoProxy("no_proxy", ".corp.example"), "http://corp.example:9/"},
      {withNoProxy("no_proxy", ".corp.example"), "http://a.b.corp.example:9/"},
      {withNoProxy("NO_PROXY", "example.org"), "http://example.org:9/"},
      {withNoProxy("no_proxy", "*"), "http://anything.example:9/"},
      {withNoProxy("no_proxy", "a.example, *"), "http://b.example:9/"},
      {withNoProxy("no_proxy", " ,, a.example ,b.example"), "http://b.example:9/"},
      {withNoProxy("no_proxy", "example.org:9"), "http://example.org:9/"},
      {withNoProxy("no_proxy", "127.0.0.5"), "http://127.0.0.5:9/"},
      {withNoProxy("no_proxy", "127.0.0.5"), "http://127.0.0.50:9/"},
      {withNoProxy("no_proxy", "127.0.0.0/8"), "http://127.1.2.3:9/"},
      {withNoProxy("no_proxy", "0.0.5"), "http://127.0.0.5:9/"},
      {withNoProxy("no_proxy", "::1"), "http://[::1]:9/"},
  };
  for (const auto& [variables, url] : cases) {
    std::string trace = url;
    for (const auto& [name, value] : variables) {
      trace.append(" ").append(name).append("=").append(value);
    }
    SCOPED_TRACE(trace);
    int curl = curlChooses(variables, url);
    ASSERT_GT(curl, 0) << "curl made no connection attempt";
    EXPECT_EQ(libraryChooses(variables, url), curl);
  }
}

}  // namespace
}  // namespace webproxy::system::detail
