#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks of webproxy-pac: pac_test.sh TOOL BEHAVIOUR VERSION.
# Each behaviour runs the command on a few inputs and compares its standard
# output, standard error and exit status with what they must be.
set -uo pipefail

tool=$1
behaviour=$2
version=$3
work=$(mktemp -d)
server=
trap '[[ -n $server ]] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
source "$(dirname "$0")/harness.sh"

# run INPUT ARGS...: runs the tool with INPUT on standard input; sets out, err
# and status (124 when the tool took more than a minute).
run() {
  local input=$1
  shift
  printf '%s' "$input" >"$work/in"
  timeout 60 "$tool" "$@" <"$work/in" >"$work/out" 2>"$work/err"
  status=$?
  collect
}


T=$'\t'
pac=$work/proxy.pac
cat >"$pac" <<'EOF'
function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  if (host == "url.example") return url;
  if (host == "controls.example") return "PROXY a:1\tb\\c\r\n\x01";
  if (host == "null.example") return null;
  if (host == "throw.example") throw new Error("boom");
  if (host == "loop.example") for (;;) {}
  if (isInNet(host, "10.0.0.0", "255.0.0.0")) return "PROXY inner.example:3128";
  if (dnsResolve(host)) return "PROXY resolved.example:1; DIRECT";
  if (timeRange(9, 17)) return "PROXY day.example:8080; DIRECT";
  return "PROXY night.example:8080; SOCKS5 [2001:db8::1]:1080; HTTPS s.example:443; DIRECT";
}
EOF
# Pins DNS so that nothing leaves the machine; the moment is a working hour.
pinned=(--resolve intranet.example=10.1.2.3 --resolve a.example=192.0.2.1,2001:db8::1
  --time 2026-12-24T12:00:00)

case $behaviour in
arguments)
  run "" "${pinned[@]}" "$pac" http://www/ http://intranet.example/ http://x.example/
  expect "answers verbatim, one line per URL" 0 "http://www/${T}DIRECT
http://intranet.example/${T}PROXY inner.example:3128
http://x.example/${T}PROXY day.example:8080; DIRECT
"
  run "" "${pinned[@]}" "$pac" http://controls.example/
  expect "controls in the answer escaped" 0 'http://controls.example/'"${T}"'PROXY a:1\tb\\c\r\n\x01
'
  run "" "${pinned[@]}" "$pac" "https://user:pw@url.example/path?q" "http://url.example/p?q"
  expect "URLs sanitised by default" 0 "https://user:pw@url.example/path?q${T}https://url.example/
http://url.example/p?q${T}http://url.example/p?q
"
  run "" "${pinned[@]}" --full-urls "$pac" "https://url.example/path?q"
  expect "--full-urls" 0 "https://url.example/path?q${T}https://url.example/path?q
"
  printf '%s\n' 'alert("loaded\tonce");' 'function FindProxyForURL(u, h) { alert(h); return "DIRECT"; }' \
    >"$work/alert.pac"
  run "" "${pinned[@]}" "$work/alert.pac" http://a.example/
  expect "alerts on standard error" 0 "http://a.example/${T}DIRECT
" 'webproxy-pac: alert: loaded\tonce' "webproxy-pac: alert: a.example"
  run "ignored" "${pinned[@]}" -- "$pac" http://www/
  expect "'--', standard input unread" 0 "http://www/${T}DIRECT
"
  ;;

stdin)
  run $'http://www/\r\n\n  \t\nhttp://intranet.example/\nhttp://www/' "${pinned[@]}" "$pac"
  expect "LF and CRLF, blank lines skipped, no final newline" 0 "http://www/${T}DIRECT
http://intranet.example/${T}PROXY inner.example:3128
http://www/${T}DIRECT
"
  ;;

json)
  run "" "${pinned[@]}" --json "$pac" http://www/ http://late.example/ http://controls.example/
  expect "one object per line" 0 '{"url":"http://www/","answer":"DIRECT","proxies":[{"type":"DIRECT","host":"","port":0}],"list":""}
{"url":"http://late.example/","answer":"PROXY day.example:8080; DIRECT","proxies":[{"type":"PROXY","host":"day.example","port":8080},{"type":"DIRECT","host":"","port":0}],"list":"day.example:8080"}
{"url":"http://controls.example/","answer":"PROXY a:1\u0009b\\c\u000d\u000a\u0001","proxies":[],"list":""}
'
  run "" --resolve x=192.0.2.9 --time 2026-12-24T20:00:00 --json "$pac" http://night.example/
  expect "every kind" 0 '{"url":"http://night.example/","answer":"PROXY night.example:8080; SOCKS5 [2001:db8::1]:1080; HTTPS s.example:443; DIRECT","proxies":[{"type":"PROXY","host":"night.example","port":8080},{"type":"SOCKS5","host":"2001:db8::1","port":1080},{"type":"HTTPS","host":"s.example","port":443},{"type":"DIRECT","host":"","port":0}],"list":"night.example:8080 s.example:443"}
'
  ;;

list)
  run "" "${pinned[@]}" --list "$pac" http://www/ http://intranet.example/
  expect "the library's proxy list string" 0 "http://www/${T}
http://intranet.example/${T}inner.example:3128
"
  run "" --resolve x=192.0.2.9 --time 2026-12-24T20:00:00 --list "$pac" http://n.example/
  expect "SOCKS left out, DIRECT ends the list" 0 "http://n.example/${T}night.example:8080 s.example:443
"
  ;;

resolve)
  run "" --resolve a.example=192.0.2.1 --time 2026-12-24T20:00:00 "$pac" http://a.example/ http://b.example/
  expect "only pinned names resolve" 0 "http://a.example/${T}PROXY resolved.example:1; DIRECT
http://b.example/${T}PROXY night.example:8080; SOCKS5 [2001:db8::1]:1080; HTTPS s.example:443; DIRECT
"
  cat >"$work/ip.pac" <<'EOF'
function FindProxyForURL(url, host) {
  return [myIpAddress(), myIpAddressEx(), dnsResolveEx(host), isResolvable("b.example")].join(" ");
}
EOF
  run "" --my-ip 198.51.100.7 --resolve a.example=2001:db8::1,192.0.2.1 "$work/ip.pac" http://a.example/
  expect "--my-ip, several addresses" 0 "http://a.example/${T}198.51.100.7 198.51.100.7 2001:db8::1;192.0.2.1 false
"
  ;;

time)
  cat >"$work/time.pac" <<'EOF'
function FindProxyForURL(url, host) {
  return [timeRange(12), timeRange(11, "GMT"), weekdayRange("THU"), dateRange(24, "DEC")].join(" ");
}
EOF
  run "" --resolve x=192.0.2.9 --time 2026-12-24T12:30:00 "$work/time.pac" http://a/
  expect "local time in UTC" 0 "http://a/${T}true false true true
"
  TZ=Europe/Berlin run "" --resolve x=192.0.2.9 --time 2026-12-24T12:30:00 "$work/time.pac" http://a/
  expect "local time from TZ" 0 "http://a/${T}true true true true
"
  TZ=Europe/Berlin run "" --resolve x=192.0.2.9 --time 2026-12-24T11:30:00Z "$work/time.pac" http://a/
  expect "a trailing Z is UTC" 0 "http://a/${T}true true true true
"
  TZ=Asia/Tokyo run "" --resolve x=192.0.2.9 --time 2026-12-24T03:30:00Z "$work/time.pac" http://a/
  expect "the same moment elsewhere" 0 "http://a/${T}true false true true
"
  TZ=Europe/Berlin run "" --time 2026-03-29T02:30:00 "$work/time.pac" http://a/
  expect "a local time that does not exist" 2 "" "not a valid"
  printf '%s\n' 'var loaded = new Date().toISOString().slice(0, 16);' \
    'function FindProxyForURL(u, h) { return loaded + " " + new Date(Date.now()).getHours(); }' \
    >"$work/date.pac"
  TZ=Europe/Berlin run "" --resolve x=192.0.2.9 --time 2026-12-24T11:30:00Z "$work/date.pac" http://a/
  expect "the script's own clock" 0 "http://a/${T}2026-12-24T11:30 12
"
  # Locale formatting on first use, with the zone the system gives (no TZ).
  printf '%s\n' 'function FindProxyForURL(u, h) { return new Date(0).toLocaleString("en-US",' \
    '  {timeZone: "UTC"}) + " " + typeof new Intl.DateTimeFormat().resolvedOptions().timeZone; }' \
    >"$work/intl.pac"
  saved_tz=${TZ-unset}
  unset TZ
  run "" --resolve x=192.0.2.9 "$work/intl.pac" http://a/
  [[ $saved_tz == unset ]] || export TZ=$saved_tz
  expect "Intl without TZ" 0 "http://a/${T}1/1/1970, 12:00:00 AM string
"
  ;;

failures)
  run "" "${pinned[@]}" --timeout 300 "$pac" http://www/ http://null.example/ http://throw.example/ \
    http://loop.example/ http://intranet.example/
  expect "failed URLs on standard error only" 1 "http://www/${T}DIRECT
http://intranet.example/${T}PROXY inner.example:3128
" "argument 11: http://null.example/: " "not a string" "argument 12: http://throw.example/: " \
    "boom" "argument 13: http://loop.example/: timeout"
  run $'http://www/\n\xff\n' "${pinned[@]}" "$pac"
  expect "invalid UTF-8" 1 "http://www/${T}DIRECT
" "line 2: not valid UTF-8 at byte 1"
  "$tool" "${pinned[@]}" "$pac" http://www/ >/dev/full 2>"$work/err"
  status=$?
  [[ $status == 4 ]] || fail "write failure: exit status $status, want 4"
  ;;

load)
  run "" "$work/missing.pac" http://a/
  expect "missing file" 3 "" "missing.pac: No such file or directory"
  printf 'function FindProxyForURL(url, host) {\n  return "DIRECT"\n  +;\n}\n' >"$work/syntax.pac"
  run "" "$work/syntax.pac" http://a/
  expect "syntax error names its line" 3 "" "syntax.pac:3" "SyntaxError"
  printf 'var x = 1;\n' >"$work/none.pac"
  run "" "$work/none.pac" http://a/
  expect "no FindProxyForURL" 3 "" "FindProxyForURL"
  printf '\xef\xbb\xbffunction FindProxyForURL(u, h) { return "PROXY caf\xc3\xa9:1"; }\n' >"$work/bom.pac"
  printf 'function FindProxyForURL(u, h) { return "PROXY caf\xe9:1"; }\n' >"$work/latin1.pac"
  run "" --resolve x=192.0.2.9 "$work/bom.pac" http://www/
  expect "UTF-8 with a byte order mark" 0 "http://www/${T}PROXY caf"$'\xc3\xa9'":1
"
  run "" --resolve x=192.0.2.9 "$work/latin1.pac" http://www/
  expect "ISO-8859-1" 0 "http://www/${T}PROXY caf"$'\xc3\xa9'":1
"
  run "" --resolve x=192.0.2.9 "file://$pac" http://www/
  expect "a file: URL" 0 "http://www/${T}DIRECT
"
  run "" --resolve x=192.0.2.9 "file://$work/missing.pac" http://www/
  expect "a missing file: URL" 3 "" "fetching file://$work/missing.pac: cannot read $work/missing.pac"
  run "" --resolve x=192.0.2.9 "data:,function%20FindProxyForURL(u,h){return%20%22PROXY%20d:1%22}" \
    http://www/
  expect "a data: URL" 0 "http://www/${T}PROXY d:1
"
  run "" --resolve x=192.0.2.9 "data:application/x-ns-proxy-autoconfig;base64,$(printf \
    'function FindProxyForURL(u, h) { return "PROXY caf\xe9:1"; }' | base64 -w0)" http://www/
  expect "a base64 data: URL, read as ISO-8859-1" 0 "http://www/${T}PROXY caf"$'\xc3\xa9'":1
"
  run "" --resolve x=192.0.2.9 "data:;base64,%%%" http://www/
  expect "malformed base64" 3 "" "reading a data: URL with malformed base64"
  # Local scripts never map libcurl: the tool does not link it, and loads it for the network only.
  LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld "$tool" --resolve x=192.0.2.9 "$pac" http://www/ \
    >/dev/null 2>&1
  ! grep -qs libcurl "$work"/ld.* || fail "a local script mapped libcurl"
  # A path is read as a file: URL is: a regular file of at most 1 MiB.
  head -c 1100000 /dev/zero | tr '\0' ' ' >"$work/big.pac"
  run "" --resolve x=192.0.2.9 "$work/big.pac" http://www/
  expect "a file over 1 MiB" 3 "" "big.pac: larger than 1048576 bytes"
  mkfifo "$work/fifo.pac"
  run "" --resolve x=192.0.2.9 "$work/fifo.pac" http://www/
  expect "a FIFO, refused without waiting for a writer" 3 "" "fifo.pac: not a regular file"
  run "" --resolve x=192.0.2.9 "file://$work/fifo.pac" http://www/
  expect "a FIFO by file: URL, refused alike" 3 "" "fifo.pac: not a regular file"
  run "" --resolve x=192.0.2.9 /dev/zero http://www/
  expect "a device" 3 "" "/dev/zero: not a regular file"
  run "" --resolve x=192.0.2.9 "$work" http://www/
  expect "a directory" 3 "" "not a regular file"
  ln -s "$pac" "$work/link.pac"
  run "" --resolve x=192.0.2.9 "$work/link.pac" http://www/
  expect "a link to a regular file" 0 "http://www/${T}DIRECT
"
  ;;

fetch)
  # A server on loopback; a proxy in the environment that must not be used.
  mkdir "$work/site"
  cp "$pac" "$work/site/proxy.pac"
  head -c 1100000 /dev/zero | tr '\0' ' ' >"$work/site/big.pac"
  "${PYTHON3:-python3}" "$(dirname "$0")/pac_script_server.py" "$work/site" >"$work/server.log" 2>&1 &
  server=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
    [[ -n $port ]] && break
    sleep 0.1
  done
  [[ -n $port ]] || fail "the HTTP server did not start"
  export http_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 all_proxy=http://127.0.0.1:9
  run "" --resolve x=192.0.2.9 "http://127.0.0.1:$port/proxy.pac" http://www/
  expect "fetched over HTTP, no proxy" 0 "http://www/${T}DIRECT
"
  LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld "$tool" --resolve x=192.0.2.9 \
    "http://127.0.0.1:$port/proxy.pac" http://www/ >/dev/null 2>&1
  grep -qs libcurl "$work"/ld.* || fail "a script over HTTP did not load libcurl"
  run "" --resolve x=192.0.2.9 "http://127.0.0.1:$port/hops/4" http://www/
  expect "five redirects" 0 "http://www/${T}DIRECT
"
  run "" --resolve x=192.0.2.9 "http://127.0.0.1:$port/hops/5" http://www/
  expect "six redirects" 3 "" "redirect"
  run "" --resolve x=192.0.2.9 "http://127.0.0.1:$port/to-file" http://www/
  expect "no redirect to a file: URL" 3 "" "to-file"
  run "" --resolve x=192.0.2.9 "http://127.0.0.1:$port/absent.pac" http://www/
  expect "HTTP error" 3 "" "absent.pac"
  run "" --resolve x=192.0.2.9 "http://127.0.0.1:$port/big.pac" http://www/
  expect "size limit" 3 "" "larger than"
  run "" --resolve x=192.0.2.9 "ftp://127.0.0.1:$port/proxy.pac" http://www/
  expect "other schemes are paths" 3 "" "ftp:"
  ;;

usage)
  run "" --help
  [[ $status == 0 && $out == "Usage: webproxy-pac"* && -z $err ]] || fail "--help"
  run "" -h
  [[ $status == 0 && $out == "Usage: webproxy-pac"* ]] || fail "-h"
  run "" --version
  expect "--version" 0 "webproxy-pac $version
"
  for option in --help --version; do
    "$tool" "$option" >/dev/full 2>"$work/err"
    status=$?
    [[ $status == 4 && $(cat "$work/err") == *"error writing standard output"* ]] ||
      fail "$option into a full device: exit status $status, want 4"
  done
  run ""
  expect "no script" 2 "" "no SCRIPT" "--help"
  run "" --bogus "$pac"
  expect "unknown option" 2 "" "unknown option '--bogus'"
  run "" "$pac" --my-ip
  expect "missing value" 2 "" "needs a value"
  run "" --my-ip not-an-ip "$pac"
  expect "bad --my-ip" 2 "" "not an IP address"
  run "" --resolve a.example "$pac"
  expect "bad --resolve" 2 "" "NAME=ADDR"
  run "" --resolve a.example=1.2.3.4,x "$pac"
  expect "bad --resolve address" 2 "" "'x' is not an IP address"
  run "" --time 2026-02-30T00:00:00 "$pac"
  expect "bad --time" 2 "" "not a valid"
  run "" --timeout 0 "$pac"
  expect "bad --timeout" 2 "" "positive"
  run "" --json=1 "$pac"
  expect "flag with a value" 2 "" "takes no value"
  ;;

*)
  fail "unknown behaviour $behaviour"
  ;;
esac

((failures == 0))
