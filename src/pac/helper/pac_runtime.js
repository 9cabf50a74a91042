// SPDX-License-Identifier: MIT
// The PAC functions, defined as globals on top of the helper's natives (__pac), which this file
// captures and then removes from the global object. Its completion value is the entry function
// the helper calls for each evaluation: entry(find, url, host) calls the script's entry point
// `find` (FindProxyForURLEx or FindProxyForURL, as the helper found it) and returns its answer
// as it is (the helper judges it: only a string is an answer).
(function (global) {
  "use strict";

  const natives = global.__pac;
  if (!Reflect.deleteProperty(global, "__pac")) throw new Error("__pac could not be removed");
  const nativeResolve = natives.resolve;
  const nativeMyIp = natives.myIp;
  const nativeMyIpEx = natives.myIpEx;
  const nativeNow = natives.now;
  const nativeAlert = natives.alert;
  // Nothing that reaches outside the script survives, whatever the engine's global offered.
  for (const name of ["XMLHttpRequest", "require", "load", "loadRelativeToScript", "readFile",
                      "read", "snarf", "os", "java", "Packages", "print", "printErr", "quit",
                      "evaluate", "run", "system", "Worker", "fetch", "importScripts"]) {
    Reflect.deleteProperty(global, name);
  }

  const define = (name, fn) => {
    Object.defineProperty(global, name, {value: fn, writable: true, configurable: true, enumerable: false});
  };

  // ---- Addresses --------------------------------------------------------------------------------

  const IPV4 = /^(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})$/;

  // A dotted quad in canonical form (no leading zeros, each part at most 255) as an unsigned
  // 32-bit number, or -1. Other forms (octal, hex, fewer parts) are left to the resolver.
  function parseIPv4(text) {
    const m = IPV4.exec(text);
    if (m === null) return -1;
    let value = 0;
    for (let i = 1; i <= 4; ++i) {
      const part = +m[i];
      if (part > 255) return -1;
      value = value * 256 + part;
    }
    return value;
  }

  // An IPv6 address (optionally with a dotted-quad tail) as an array of eight 16-bit groups,
  // or null.
  function parseIPv6(text) {
    if (text.length < 2 || text.length > 45 || text.indexOf(":") < 0) return null;
    const halves = text.split("::");
    if (halves.length > 2) return null;
    const parseGroups = (part) => {
      if (part === "") return [];
      const groups = [];
      const items = part.split(":");
      for (let i = 0; i < items.length; ++i) {
        const item = items[i];
        if (i === items.length - 1 && item.indexOf(".") >= 0) {
          const v4 = parseIPv4(item);
          if (v4 < 0) return null;
          groups.push(Math.floor(v4 / 65536), v4 % 65536);
        } else if (/^[0-9A-Fa-f]{1,4}$/.test(item)) {
          groups.push(parseInt(item, 16));
        } else {
          return null;
        }
      }
      return groups;
    };
    const head = parseGroups(halves[0]);
    if (head === null) return null;
    if (halves.length === 1) return head.length === 8 ? head : null;
    const tail = parseGroups(halves[1]);
    if (tail === null || head.length + tail.length > 7) return null;
    // A dotted quad may only end the address.
    if (halves[0].indexOf(".") >= 0) return null;
    return head.concat(new Array(8 - head.length - tail.length).fill(0), tail);
  }

  function formatIPv4(value) {
    return [value >>> 24, (value >>> 16) & 255, (value >>> 8) & 255, value & 255].join(".");
  }

  // The canonical text: lower case, no leading zeros, the first longest run of two or more zero
  // groups as "::", IPv4-mapped addresses with a dotted-quad tail.
  function formatIPv6(g) {
    if (g[0] === 0 && g[1] === 0 && g[2] === 0 && g[3] === 0 && g[4] === 0 && g[5] === 0xffff) {
      return "::ffff:" + formatIPv4((g[6] * 65536 + g[7]) >>> 0);
    }
    let bestStart = -1, bestLength = 1;
    for (let i = 0; i < 8;) {
      if (g[i] !== 0) { ++i; continue; }
      let j = i;
      while (j < 8 && g[j] === 0) ++j;
      if (j - i > bestLength) { bestStart = i; bestLength = j - i; }
      i = j;
    }
    const hex = (from, to) => g.slice(from, to).map((x) => x.toString(16)).join(":");
    if (bestStart < 0) return hex(0, 8);
    return hex(0, bestStart) + "::" + hex(bestStart + bestLength, 8);
  }

  // An address literal as {v6, groups (IPv6) or value (IPv4), text (canonical)}, or null.
  function parseAddress(text) {
    const v4 = parseIPv4(text);
    if (v4 >= 0) return {v6: false, value: v4, text: formatIPv4(v4)};
    const v6 = parseIPv6(text);
    if (v6 !== null) return {v6: true, groups: v6, text: formatIPv6(v6)};
    return null;
  }

  // A host as the URL gives it: an IPv6 literal may come in brackets.
  function bareHost(host) {
    const text = String(host);
    return text.length > 1 && text[0] === "[" && text[text.length - 1] === "]" ? text.slice(1, -1) : text;
  }

  // ---- Resolution -------------------------------------------------------------------------------

  // During one evaluation a name resolves once: the script sees one answer throughout, and repeated
  // tests of the same host cost one round trip to the host.
  let memo = null;

  // Every address of `host` as parsed literals, in resolver order; literals resolve to themselves.
  function resolveAll(host) {
    const name = bareHost(host);
    if (name === "") return [];
    const literal = parseAddress(name);
    if (literal !== null) return [literal];
    if (memo !== null) {
      const known = memo.get(name);
      if (known !== undefined) return known;
    }
    const answer = nativeResolve(name);
    const addresses = [];
    for (let i = 0; i < answer.length; ++i) {
      const parsed = parseAddress(String(answer[i]));
      if (parsed !== null) addresses.push(parsed);
    }
    if (memo !== null) memo.set(name, addresses);
    return addresses;
  }

  function firstIPv4(host) {
    const addresses = resolveAll(host);
    for (let i = 0; i < addresses.length; ++i) {
      if (!addresses[i].v6) return addresses[i];
    }
    return null;
  }

  define("dnsResolve", function dnsResolve(host) {
    const address = firstIPv4(host);
    return address === null ? null : address.text;
  });

  define("isResolvable", function isResolvable(host) {
    return firstIPv4(host) !== null;
  });

  define("dnsResolveEx", function dnsResolveEx(host) {
    return resolveAll(host).map((a) => a.text).join(";");
  });

  define("isResolvableEx", function isResolvableEx(host) {
    return resolveAll(host).length > 0;
  });

  define("myIpAddress", function myIpAddress() {
    return String(nativeMyIp());
  });

  define("myIpAddressEx", function myIpAddressEx() {
    return String(nativeMyIpEx());
  });

  // The four bytes of a dotted quad as one signed 32-bit number, as browsers give it.
  define("convert_addr", function convert_addr(ipchars) {
    const bytes = String(ipchars).split(".");
    return ((bytes[0] & 0xff) << 24) | ((bytes[1] & 0xff) << 16) | ((bytes[2] & 0xff) << 8) | (bytes[3] & 0xff);
  });

  // IPv4 only: a host that is no dotted quad is resolved (its first IPv4 address); a pattern or mask
  // that is no dotted quad makes the answer false.
  define("isInNet", function isInNet(host, pattern, mask) {
    const patternValue = parseIPv4(String(pattern));
    const maskValue = parseIPv4(String(mask));
    if (patternValue < 0 || maskValue < 0) return false;
    const address = firstIPv4(host);
    if (address === null) return false;
    return ((address.value & maskValue) >>> 0) === ((patternValue & maskValue) >>> 0);
  });

  // `prefix` as {v6, groups or value, bits}, or null. "3ffe:8311:ffff/48" (no "::") is read as
  // "3ffe:8311:ffff::/48", as the extension's own example writes it.
  function parsePrefix(text) {
    const slash = text.indexOf("/");
    if (slash < 0 || !/^[0-9]{1,3}$/.test(text.slice(slash + 1))) return null;
    const bits = +text.slice(slash + 1);
    const base = text.slice(0, slash);
    let address = parseAddress(base);
    if (address === null && base.indexOf(":") >= 0 && base.indexOf("::") < 0) {
      address = parseAddress(base + "::");
    }
    if (address === null || bits > (address.v6 ? 128 : 32)) return null;
    address.bits = bits;
    return address;
  }

  function inPrefix(address, prefix) {
    if (address.v6 !== prefix.v6) return false;
    if (!address.v6) {
      if (prefix.bits === 0) return true;
      const mask = (0xffffffff << (32 - prefix.bits)) >>> 0;
      return ((address.value & mask) >>> 0) === ((prefix.value & mask) >>> 0);
    }
    let bits = prefix.bits;
    for (let i = 0; i < 8 && bits > 0; ++i, bits -= 16) {
      const mask = bits >= 16 ? 0xffff : (0xffff << (16 - bits)) & 0xffff;
      if ((address.groups[i] & mask) !== (prefix.groups[i] & mask)) return false;
    }
    return true;
  }

  // True when the address (or an address of the host name, of the prefix's family) lies in the
  // prefix; false across families and for a malformed prefix.
  define("isInNetEx", function isInNetEx(ipAddress, ipPrefix) {
    const prefix = parsePrefix(String(ipPrefix));
    if (prefix === null) return false;
    const addresses = resolveAll(ipAddress);
    for (let i = 0; i < addresses.length; ++i) {
      if (inPrefix(addresses[i], prefix)) return true;
    }
    return false;
  });

  // The scope of an address, smaller first: loopback and link-local before site-local before
  // global, as address selection orders destinations.
  function scopeOf(a) {
    if (!a.v6) {
      const top = a.value >>> 24;
      return top === 127 || (a.value >>> 16) === 0xa9fe ? 2 : 14;
    }
    const g = a.groups;
    if ((g[0] & 0xff00) === 0xff00) return g[0] & 0xf;  // multicast carries its scope
    if ((g[0] & 0xffc0) === 0xfe80) return 2;
    if ((g[0] & 0xffc0) === 0xfec0) return 5;
    if (g[0] === 0 && g[1] === 0 && g[2] === 0 && g[3] === 0 && g[4] === 0 && g[5] === 0 && g[6] === 0 && g[7] === 1) {
      return 2;
    }
    return 14;
  }

  function compareAddresses(a, b) {
    if (a.v6 !== b.v6) return a.v6 ? -1 : 1;
    const scopeA = scopeOf(a), scopeB = scopeOf(b);
    if (scopeA !== scopeB) return scopeA - scopeB;
    if (!a.v6) return a.value - b.value;
    for (let i = 0; i < 8; ++i) {
      if (a.groups[i] !== b.groups[i]) return a.groups[i] - b.groups[i];
    }
    return 0;
  }

  // IPv6 addresses first, then IPv4; within a family smaller scopes first, then by value. Items
  // keep their text (without surrounding blanks); empty items are skipped. Returns "" when an
  // item is no address.
  define("sortIpAddressList", function sortIpAddressList(ipAddressList) {
    if (typeof ipAddressList !== "string") return "";
    const items = ipAddressList.split(";");
    const addresses = [];
    for (let i = 0; i < items.length; ++i) {
      const text = items[i].trim();
      if (text === "") continue;
      const address = parseAddress(text);
      if (address === null) return "";
      address.text = text;
      addresses.push(address);
    }
    addresses.sort(compareAddresses);
    return addresses.map((a) => a.text).join(";");
  });

  define("getClientVersion", function getClientVersion() {
    return "1.0";
  });

  // ---- Host names -------------------------------------------------------------------------------

  // No dot, and no colon (an IPv6 literal is no plain name either).
  define("isPlainHostName", function isPlainHostName(host) {
    const text = String(host);
    return text.indexOf(".") < 0 && text.indexOf(":") < 0;
  });

  define("dnsDomainIs", function dnsDomainIs(host, domain) {
    const h = String(host), d = String(domain);
    return h.length >= d.length && h.substring(h.length - d.length) === d;
  });

  // An exact match, or a host without a domain part that `hostdom` begins with.
  define("localHostOrDomainIs", function localHostOrDomainIs(host, hostdom) {
    const h = String(host), d = String(hostdom);
    return h === d || (h.indexOf(".") < 0 && d.startsWith(h + "."));
  });

  define("dnsDomainLevels", function dnsDomainLevels(host) {
    return String(host).split(".").length - 1;
  });

  // ---- Shell expressions ------------------------------------------------------------------------

  // Compiled patterns, bounded so that a script building a new pattern per URL cannot grow the
  // helper without end (when full, the cache starts again).
  const PATTERN_CACHE_LIMIT = 16384;
  let patterns = Object.create(null);
  let patternCount = 0;

  // Patterns of literal text, "." and "*" alone are matched by their literal segments, without a
  // regular expression. "." in an expression matches no line terminator, so the segments may say
  // yes where the expression says no, never the reverse: a yes on a subject holding one is
  // checked with the expression.
  const PLAIN_PATTERN = /^[^\\^$+?()[\]{}|]*$/;
  const LINE_TERMINATOR = /[\n\r\u2028\u2029]/;

  function Pattern(shexp) {
    this.text = shexp;
    this.segments = PLAIN_PATTERN.test(shexp) ? shexp.split("*") : null;
    this.compiled = null;
    if (this.segments === null) this.regexp();
  }

  Pattern.prototype.regexp = function () {
    if (this.compiled === null) {
      const body = this.text.replace(/[.*?]/g, (c) => (c === "." ? "\\." : c === "*" ? ".*" : "."));
      // Compiled alone first, so that a stray ")" cannot close the group that anchors the whole.
      new RegExp(body);
      this.compiled = new RegExp("^(?:" + body + ")$");
    }
    return this.compiled;
  };

  function matchSegments(s, segments) {
    const n = segments.length;
    if (n === 1) return s === segments[0];
    const first = segments[0], last = segments[n - 1];
    if (s.length < first.length + last.length || !s.startsWith(first) || !s.endsWith(last)) return false;
    let at = first.length;
    const end = s.length - last.length;
    for (let k = 1; k < n - 1; ++k) {
      const segment = segments[k];
      const found = s.indexOf(segment, at);
      if (found < 0 || found + segment.length > end) return false;
      at = found + segment.length;
    }
    return true;
  }

  // The whole string must match: "." is literal, "*" any run, "?" one character, and the rest is
  // read as a regular expression. An invalid expression throws, failing the evaluation.
  define("shExpMatch", function shExpMatch(str, shexp) {
    const text = typeof shexp === "string" ? shexp : String(shexp);
    const subject = typeof str === "string" ? str : String(str);
    let pattern = patterns[text];
    if (pattern === undefined) {
      pattern = new Pattern(text);
      if (patternCount >= PATTERN_CACHE_LIMIT) {
        patterns = Object.create(null);
        patternCount = 0;
      }
      patterns[text] = pattern;
      ++patternCount;
    }
    if (pattern.segments === null) return pattern.compiled.test(subject);
    return matchSegments(subject, pattern.segments) &&
           (!LINE_TERMINATOR.test(subject) || pattern.regexp().test(subject));
  });

  // ---- Date and time ----------------------------------------------------------------------------

  const DAYS = ["SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"];
  const MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"];

  // The broken-down moment the date and time functions see: local, or UTC after "GMT".
  function clock(gmt) {
    const now = nativeNow();
    return gmt ? now.utc : now.local;
  }

  // The arguments without a trailing "GMT", and whether it was there.
  function splitGmt(args) {
    const list = Array.prototype.slice.call(args);
    const gmt = list.length > 0 && list[list.length - 1] === "GMT";
    if (gmt) list.pop();
    return {list, gmt};
  }

  // Whether `value` lies in the cyclic range from `start` to `end`, both included; a reversed range
  // wraps round.
  function inCycle(value, start, end) {
    return start <= end ? start <= value && value <= end : value >= start || value <= end;
  }

  define("weekdayRange", function weekdayRange() {
    const {list, gmt} = splitGmt(arguments);
    if (list.length < 1 || list.length > 2) return false;
    const first = DAYS.indexOf(list[0]);
    const last = list.length === 2 ? DAYS.indexOf(list[1]) : first;
    if (first < 0 || last < 0) return false;
    return inCycle(clock(gmt).weekday, first, last);
  });

  // An integer argument, given as a number or as digits; NaN otherwise.
  function integer(value) {
    if (typeof value === "number") return Number.isInteger(value) ? value : NaN;
    if (typeof value === "string" && /^[0-9]+$/.test(value)) return +value;
    return NaN;
  }

  // A dateRange argument as [field, value]: "D" a day (1-31), "M" a month (1-12, from its name),
  // "Y" a year (32 and above); null when it is none of them.
  function dateField(value) {
    const month = MONTHS.indexOf(value);
    if (month >= 0) return ["M", month + 1];
    const n = integer(value);
    if (n >= 1 && n <= 31) return ["D", n];
    if (n >= 32) return ["Y", n];
    return null;
  }

  const DATE_SHAPES = ["D", "M", "Y", "DM", "MY", "DMY"];

  // One ordered number for the fields named in `shape`, so that dates compare field by field,
  // most significant first.
  function dateKey(shape, year, month, day) {
    return ((shape.indexOf("Y") >= 0 ? year : 0) * 13 + (shape.indexOf("M") >= 0 ? month : 0)) * 32 +
           (shape.indexOf("D") >= 0 ? day : 0);
  }

  // dateRange(day | month | year [, same]), (day, month [, day, month]), (month, year [, month,
  // year]), (day, month, year [, day, month, year]), each with an optional "GMT". A single date
  // matches itself; a range includes both ends; a reversed range without years wraps round the
  // year (or the month), one with years matches nothing. Dates are compared as fields, so a range
  // ending on the 31st ends with its month, whatever its length.
  define("dateRange", function dateRange() {
    const {list, gmt} = splitGmt(arguments);
    const n = list.length;
    if (n < 1 || n > 6) return false;
    const fields = [];
    for (let i = 0; i < n; ++i) {
      const field = dateField(list[i]);
      if (field === null) return false;
      fields.push(field);
    }
    const shapeOf = (part) => part.map((f) => f[0]).join("");
    const valueOf = (part, name) => {
      for (const f of part) if (f[0] === name) return f[1];
      return 0;
    };
    let startPart = fields, endPart = fields;
    if (n % 2 === 0 && shapeOf(fields.slice(0, n / 2)) === shapeOf(fields.slice(n / 2))) {
      startPart = fields.slice(0, n / 2);
      endPart = fields.slice(n / 2);
    }
    const shape = shapeOf(startPart);
    if (DATE_SHAPES.indexOf(shape) < 0 || shapeOf(endPart) !== shape) return false;
    const key = (part) => dateKey(shape, valueOf(part, "Y"), valueOf(part, "M"), valueOf(part, "D"));
    const start = key(startPart), end = key(endPart);
    const now = clock(gmt);
    const today = dateKey(shape, now.year, now.month, now.day);
    if (start > end && shape.indexOf("Y") >= 0) return false;
    return inCycle(today, start, end);
  });

  // timeRange(hour [, hour]), (hour, min, hour, min), (hour, min, sec, hour, min, sec), each with
  // an optional "GMT". The end is excluded at the precision given (timeRange(11, 12) ends at
  // 12:00:00); equal ends mean that one hour, minute or second; a reversed range wraps round
  // midnight. Another count of arguments is an error.
  define("timeRange", function timeRange() {
    const {list, gmt} = splitGmt(arguments);
    const n = list.length;
    if (n === 0) return false;
    if (n !== 1 && n !== 2 && n !== 4 && n !== 6) throw new TypeError("timeRange: bad number of arguments");
    const values = list.map(integer);
    if (values.some((v) => Number.isNaN(v))) return false;
    const half = n === 1 ? 1 : n / 2;
    const unit = half === 1 ? 3600 : half === 2 ? 60 : 1;
    const seconds = (part) => (part[0] || 0) * 3600 + (part[1] || 0) * 60 + (part[2] || 0);
    const start = seconds(values.slice(0, half));
    const end = n === 1 ? start : seconds(values.slice(half));
    const t = clock(gmt);
    const now = t.hours * 3600 + t.minutes * 60 + t.seconds;
    if (start === end) return now >= start && now < start + unit;
    return start < end ? start <= now && now < end : now >= start || now < end;
  });

  define("alert", function alert(message) {
    nativeAlert(String(message));
  });

  // ---- Entry ------------------------------------------------------------------------------------

  return function entry(find, url, host) {
    memo = new Map();
    try {
      return find(url, host);
    } finally {
      memo = null;
    }
  };
})(this);
