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

# Lookups: the text mode leaves out what a client cannot use, --json keeps it.
lookup http_proxy=http://127.0.0.1:3128 no_proxy=.internal.example -- --system \
  http://a.example/ http://b.internal.example/ http://localhost/ https://a.example/
expect "environment, bypass and always-direct" 0 "http://a.example/${T}127.0.0.1:3128
http://b.internal.example/${T}DIRECT
http://localhost/${T}DIRECT
https://a.example/${T}DIRECT
"
lookup http_proxy=http://127.0.0.1:3128 -- --system --json http://localhost/ http://a.example/
expect "--json keeps every record" 0 '{"url":"http://localhost/","proxies":[{"host":"","port":0}]}
{"url":"http://a.example/","proxies":[{"host":"127.0.0.1","port":3128}]}
'
lookup auto_proxy="$pac/proxy.pac" -- --system http://a.example/ http://socks.example/ \
  http://empty.example/
expect "PAC by URL; SOCKS items and empty answers" 0 "http://a.example/${T}127.0.0.1:3128
http://socks.example/${T}127.0.0.1:3128
http://empty.example/${T}DIRECT
" "webproxy-lookup: $pac/proxy.pac answered \"\" for http://empty.example/: no proxy in it; going direct"
lookup auto_proxy="$pac/missing.pac" -- --system http://a.example/ http://b.example/
expect "a failed fetch goes direct, told once" 0 "http://a.example/${T}DIRECT
http://b.example/${T}DIRECT
" "webproxy-lookup: fetching $pac/missing.pac: HTTP status 404, not 2xx; going direct, next try in 8 s"
[[ $(grep -c 'missing.pac' <<<"$err") == 1 ]] || fail "the failed fetch was told more than once: $err"
printf 'http://a.example/\n' >"$work/in"
env -i PATH="$PATH" HOME="$work" http_proxy=http://127.0.0.1:3128 "$tool" --system <"$work/in" \
  >"$work/out" 2>&1
[[ $(cat "$work/out") == "http://a.example/${T}127.0.0.1:3128" ]] ||
  fail "URLs on standard input: $(cat "$work/out")"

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
