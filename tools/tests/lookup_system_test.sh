#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# webproxy-lookup --system end to end: lookup_system_test.sh TOOL PYTHON3 PAC_SERVER_PY.
# Each run gets an environment of its own (env -i), so that the configuration read is the one
# the case sets; PAC scripts come from pac_server.py on loopback.
set -uo pipefail

tool=$1 python3=$2 server=$3
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
source "$(dirname "$0")/harness.sh"
T=$'\t'

# lookup VAR=VALUE... -- ARGS...: runs the tool with only those variables (and PATH, HOME).
lookup() {
  local vars=()
  while [[ $1 != -- ]]; do
    vars+=("$1")
    shift
  done
  shift
  env -i PATH="$PATH" HOME="$work" "${vars[@]}" "$tool" "$@" >"$work/out" 2>"$work/err"
  status=$?
  collect
}

mkdir "$work/www"
"$python3" "$server" "$work/www" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^PORT ' "$work/port" && break
  sleep 0.05
done
port=$(sed -n 's/^PORT //p' "$work/port")
[[ -n $port ]] || {
  echo "FAIL: the HTTP server did not start" >&2
  exit 1
}
pac=http://127.0.0.1:$port
cat >"$work/www/proxy.pac" <<'EOF'
function FindProxyForURL(url, host) {
  if (host == "socks.example") return "SOCKS5 127.0.0.1:1080; PROXY 127.0.0.1:3128";
  if (host == "empty.example") return "";
  return "PROXY 127.0.0.1:3128; DIRECT";
}
EOF

# Lookups: each item of the typed answer as the URL a client takes; --json names its kind.
lookup http_proxy=http://127.0.0.1:3128 no_proxy=.internal.example -- --system \
  http://a.example/ http://b.internal.example/ http://localhost/ https://a.example/
expect "environment, bypass and always-direct" 0 "http://a.example/${T}http://127.0.0.1:3128
http://b.internal.example/${T}direct://
http://localhost/${T}direct://
https://a.example/${T}direct://
"
lookup http_proxy=http://127.0.0.1:3128 -- --system --json http://localhost/ http://a.example/
expect "--json: kinds, hosts and ports" 0 '{"url":"http://localhost/","proxies":[{"kind":"direct"}]}
{"url":"http://a.example/","proxies":[{"kind":"http","host":"127.0.0.1","port":3128}]}
'
lookup SOCKS_SERVER=socks.example:1080 -- --system http://a.example/ ftp://b.example/
expect "SOCKS only" 0 "http://a.example/${T}socks5://socks.example:1080
ftp://b.example/${T}socks5://socks.example:1080
"
lookup http_proxy=socks4a://s4.example https_proxy=socks5h://[2001:db8::1]:9 \
  ftp_proxy=https://tls.example all_proxy=socks4://s.example:2 -- --system --json \
  http://a/ https://a/ ftp://a/ gopher://a/
expect "every kind, IPv6 without brackets in JSON" 0 \
  '{"url":"http://a/","proxies":[{"kind":"socks4a","host":"s4.example","port":1080}]}
{"url":"https://a/","proxies":[{"kind":"socks5h","host":"2001:db8::1","port":9}]}
{"url":"ftp://a/","proxies":[{"kind":"https","host":"tls.example","port":443}]}
{"url":"gopher://a/","proxies":[{"kind":"socks4","host":"s.example","port":2}]}
'
lookup https_proxy=socks5h://[2001:db8::1]:9 -- --system https://a/
expect "IPv6 in brackets in text" 0 "https://a/${T}socks5h://[2001:db8::1]:9
"
lookup "http_proxy=http://us%3Aer:pa%40ss@p.example:8080" -- --system http://a/
expect "text carries no credentials" 0 "http://a/${T}http://p.example:8080
"
lookup "http_proxy=http://us%3Aer:pa%40ss@p.example:8080" -- --system --json http://a/
expect "JSON carries the user, never the password" 0 \
  '{"url":"http://a/","proxies":[{"kind":"http","host":"p.example","port":8080,"user":"us:er"}]}
'
# No URL and no setting can forge a line, a column or an item.
lookup "http_proxy=http://h"$'\n'"x"$'\x01'"z:1" -- --system $'http://a/\tb\nc' 'http://d/\'
expect "controls and backslashes are escaped" 0 "http://a/\\tb\\nc${T}http://h\\nx\\x01z:1
http://d/\\\\${T}http://h\\nx\\x01z:1
"
lookup "http_proxy=http://h"$'\n"\xff'"z:1" -- --system --json 'http://a/"'
expect "JSON escapes, bytes that are no UTF-8 replaced" 0 \
  '{"url":"http://a/\"","proxies":[{"kind":"http","host":"h\u000a\"'$'\xef\xbf\xbd''z","port":1}]}
'
lookup auto_proxy="$pac/proxy.pac" -- --system http://a.example/ http://socks.example/ \
  http://empty.example/
expect "PAC by URL: the answer in its order, DIRECT and SOCKS included" 0 \
  "http://a.example/${T}http://127.0.0.1:3128 direct://
http://socks.example/${T}socks5://127.0.0.1:1080 http://127.0.0.1:3128
http://empty.example/${T}direct://
" "webproxy-lookup: $pac/proxy.pac answered \"\" for http://empty.example/: no proxy in it; going direct"
lookup auto_proxy="$pac/proxy.pac" -- --system --json http://a.example/
expect "PAC by URL in JSON" 0 \
  '{"url":"http://a.example/","proxies":[{"kind":"http","host":"127.0.0.1","port":3128},{"kind":"direct"}]}
'
lookup auto_proxy="$pac/proxy.pac" -- --system --json http://empty.example/
expect "JSON names a fallback's failure" 0 \
  '{"url":"http://empty.example/","proxies":[{"kind":"direct"}],"failure":"bad-answer"}
' "no proxy in it; going direct"
mkdir -p "$work/no-schemas"
lookup XDG_CURRENT_DESKTOP=GNOME XDG_DATA_DIRS="$work/no-schemas" http_proxy=http://127.0.0.1:3128 \
  -- --system --json http://a.example/
expect "JSON: GNOME's settings unreadable, the environment's answer" 0 \
  '{"url":"http://a.example/","proxies":[{"kind":"http","host":"127.0.0.1","port":3128}],"failure":"settings-unreadable"}
' "the environment was read"
lookup auto_proxy="$pac/missing.pac" -- --system --json http://a.example/
expect "JSON names a failed fetch" 0 \
  '{"url":"http://a.example/","proxies":[{"kind":"direct"}],"failure":"fetch-failed"}
' "HTTP status 404"
lookup auto_proxy="$pac/missing.pac" -- --system http://a.example/ http://b.example/
expect "a failed fetch goes direct, told once" 0 "http://a.example/${T}direct://
http://b.example/${T}direct://
" "webproxy-lookup: fetching $pac/missing.pac: HTTP status 404, not 2xx; going direct, next try in 8 s"
[[ $(grep -c 'missing.pac' <<<"$err") == 1 ]] || fail "the failed fetch was told more than once: $err"
printf 'http://a.example/\n' >"$work/in"
env -i PATH="$PATH" HOME="$work" http_proxy=http://127.0.0.1:3128 "$tool" --system <"$work/in" \
  >"$work/out" 2>&1
[[ $(cat "$work/out") == "http://a.example/${T}http://127.0.0.1:3128" ]] ||
  fail "URLs on standard input: $(cat "$work/out")"
# Line by line: each answer is out before the next line is read, from the one source read at
# the start (a script fetched once for the whole run).
hits() {
  "$python3" -c 'import sys, urllib.request as u
print(u.build_opener(u.ProxyHandler({})).open(sys.argv[1]).read().decode())' "$pac/_hits/proxy.pac"
}
before=$(hits)
for mode in "" --json; do
  coproc LINES { exec env -i PATH="$PATH" HOME="$work" auto_proxy="$pac/proxy.pac" "$tool" \
    --system $mode 2>"$work/err"; }
  for url in http://a.example/ http://b.example/; do
    printf '%s\n' "$url" >&"${LINES[1]}"
    answer=
    IFS= read -r -t 10 answer <&"${LINES[0]}"
    [[ $answer == "$url${T}http://127.0.0.1:3128 direct://" ||
      $answer == "{\"url\":\"$url\","* ]] ||
      fail "standard input ${mode:-text}: no answer for $url before the next line: '$answer'"
  done
  exec {LINES[1]}>&-
  wait "$LINES_PID"
done
after=$(hits)
((after - before == 2)) || fail "one fetch of the script per run: $((after - before)) in two runs"
# One process follows a change of its settings: kioslaverc replaced by rename, as KConfig does,
# while the tool reads URLs; the same URL, asked again, gets the new answer (within 5 s).
mkdir -p "$work/live"
kioslaverc() {
  printf '[Proxy Settings]\nProxyType=1\nhttpProxy=http://%s\n' "$1" >"$work/live/kioslaverc.new"
  mv "$work/live/kioslaverc.new" "$work/live/kioslaverc"
}
kioslaverc first.example:1
coproc LIVE { exec env -i PATH="$PATH" HOME="$work" XDG_CURRENT_DESKTOP=KDE \
  XDG_CONFIG_HOME="$work/live" "$tool" --system 2>"$work/err"; }
ask() {
  answer=
  printf 'http://a.example/\n' >&"${LIVE[1]}"
  IFS= read -r -t 10 answer <&"${LIVE[0]}"
}
ask
[[ $answer == "http://a.example/${T}http://first.example:1" ]] || fail "live, before: '$answer'"
kioslaverc second.example:2
for _ in $(seq 50); do
  ask
  [[ $answer == "http://a.example/${T}http://first.example:1" ]] || break
  sleep 0.1
done
[[ $answer == "http://a.example/${T}http://second.example:2" ]] ||
  fail "live: the same process did not follow the new kioslaverc: '$answer'"
exec {LIVE[1]}>&-
wait "$LIVE_PID"
env -i PATH="$PATH" HOME="$work" http_proxy=http://127.0.0.1:3128 "$tool" --system http://a/ \
  >/dev/full 2>"$work/err"
status=$?
[[ $status == 3 && $(cat "$work/err") == *"error writing standard output"* ]] ||
  fail "--system into a full device: status $status: $(cat "$work/err")"

# --show-settings: the source and its three settings, escaped.
lookup http_proxy=http://127.0.0.1:3128 -- --system --show-settings
expect "settings of a manual configuration" 0 "source${T}environment
auto-detect-url${T}
auto-config-url${T}x-webproxy-manual:
manual-server-list${T}
"
lookup "auto_proxy=$pac/a${T}b.pac" -- --system --show-settings
expect "settings of a script, escaped" 0 "source${T}environment
auto-detect-url${T}
auto-config-url${T}$pac/a\\tb.pac
manual-server-list${T}
"
lookup auto_proxy= -- --system --show-settings
expect "settings of auto-detection" 0 "source${T}environment
auto-detect-url${T}http://wpad/wpad.dat
auto-config-url${T}
manual-server-list${T}
"
lookup -- --system --show-settings
expect "no configuration" 0 "source${T}none
auto-detect-url${T}
auto-config-url${T}
manual-server-list${T}
"
mkdir -p "$work/kde"
printf '[Proxy Settings]\nProxyType=1\nhttpProxy=http://kde-proxy.example 8080\n' >"$work/kde/kioslaverc"
lookup XDG_CURRENT_DESKTOP=KDE XDG_CONFIG_HOME="$work/kde" -- --system --show-settings
[[ $out == "source${T}kde"$'\n'* ]] || fail "KDE configuration: $out"

# Usage errors.
for args in "--show-settings" "--system --manual p:1 http://a/" "--system --show-settings http://a/" \
  "--system --show-settings --json" "--system=1"; do
  # shellcheck disable=SC2086 # the words are the arguments
  lookup -- $args
  [[ $status == 2 && $err == *"webproxy-lookup: "* ]] || fail "usage error for '$args': $status $err"
done

((failures == 0))
