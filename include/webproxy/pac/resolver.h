// SPDX-License-Identifier: MIT
// webproxy::pac::ResolverIntf: the host-side name resolution a PAC script's DNS functions use.
#ifndef WEBPROXY_PAC_RESOLVER_H_
#define WEBPROXY_PAC_RESOLVER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "webproxy/pac/export.h"

namespace webproxy::pac {

// Resolves names for an engine. A host implements it from this header alone (the library exports
// nothing for it) to answer a script's dnsResolve, isResolvable and isInNet in its own way.
//
// The engine asks from its own threads, at most four at once per engine (further names queue),
// and stops waiting at the evaluation's deadline (the evaluation then fails with
// Status::Timeout); a call that returns later is discarded, so an implementation must stay
// usable from a thread nobody waits for, and should return within a bounded time: a call that
// never returns holds one of the four for good.
class ResolverIntf {
 public:
  virtual ~ResolverIntf() = default;

  // The addresses of `host` as text ("192.0.2.1", "2001:db8::1"), IPv4 and IPv6, in the
  // resolver's order; empty when the name does not resolve. `host` is never empty and is in
  // ASCII form: the engine converts an internationalised name first ("xn--bcher-kva.ch").
  virtual std::vector<std::string> resolve(const std::string& host) = 0;
};

// The system resolver (getaddrinfo), shared by every caller. Thread-safe.
WEBPROXY_PAC_API std::shared_ptr<ResolverIntf> systemResolver();

// A resolver that knows the given names and nothing else; names compare without regard to ASCII
// case, addresses are returned as given. For tests and for tools that must not touch the
// network. Thread-safe.
WEBPROXY_PAC_API std::shared_ptr<ResolverIntf> pinnedResolver(
    std::map<std::string, std::vector<std::string>> names);

}  // namespace webproxy::pac

#endif  // WEBPROXY_PAC_RESOLVER_H_
