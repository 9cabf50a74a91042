#!/usr/bin/env bash
# End-to-end checks of webproxy-lookup: lookup_test.sh TOOL BEHAVIOUR VERSION.
# Each behaviour runs the command on a few inputs and compares its standard
# output, standard error and exit status with what they must be.
set -uo pipefail

tool=$1
behaviour=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# lookup INPUT ARGS...: runs the tool with INPUT (printf-free bytes) on
# standard input; sets out, err and status.
lookup() {
  local input=$1
  shift
  printf '%s' "$input" >"$work/in"
  "$tool" "$@" <"$work/in" >"$work/out" 2>"$work/err"
  status=$?
  # The trailing x keeps the final newlines that command substitution drops.
  out=$(
    cat "$work/out"
    echo x
  )
  out=${out%x}
  err=$(cat "$work/err")
}

fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# expect NAME STATUS STDOUT [STDERR-SUBSTRING...]: checks the last lookup.
# With no substrings, standard error must be empty.
expect() {
  local name=$1 want_status=$2 want_out=$3
  shift 3
  [[ $status == "$want_status" ]] || fail "$name: exit status $status, want $want_status"
  [[ $out == "$want_out" ]] ||
    fail "$name: standard output"$'\n'"  got:  $(printf '%q' "$out")"$'\n'"  want: $(printf '%q' "$want_out")"
  if (($# == 0)); then
    [[ -z $err ]] || fail "$name: unexpected standard error: $err"
  fi
  local part
  for part in "$@"; do
    [[ $err == *"$part"* ]] || fail "$name: standard error lacks '$part': $err"
  done
}

T=$'\t'
list="http=proxy.example:3128 direct.example:8080"

case $behaviour in
arguments)
  lookup "" --manual "$list" http://example.com/ ftp://example.org/
  expect "manual list, two URLs" 0 "http://example.com/${T}proxy.example:3128
ftp://example.org/${T}direct.example:8080
"
  lookup "" http://example.com/
  expect "default provider goes direct" 0 "http://example.com/${T}DIRECT
"
  lookup "ignored${T}input" --manual="$list" -- --not-an-option http://a/
  expect "'=' form, '--', standard input unread" 0 "--not-an-option${T}direct.example:8080
http://a/${T}proxy.example:3128
"
  lookup "" --manual "http=[::1]:3128 [fe80::1]:8080" http://a/ https://b/
  expect "IPv6 hosts in brackets" 0 "http://a/${T}[::1]:3128
https://b/${T}[fe80::1]:8080
"
  lookup "" --manual "https=q:2" http://a/ http://a/
  expect "no entry applies: empty record, repeated URL" 0 "http://a/${T}:0
http://a/${T}:0
"
  ;;

settings)
  lookup "" --auto-detect http://wpad.example/wpad.dat --auto-config http://cfg.example/p.pac \
    --answer "http=auto.example:80 other.example:81" --manual "$list" http://a/ ftp://b/
  expect "chain order: detection, script, manual" 0 "http://a/${T}auto.example:80 auto.example:80 proxy.example:3128
ftp://b/${T}other.example:81 other.example:81 direct.example:8080
"
  lookup "" --auto-config http://cfg.example/p.pac --answer "-1:-5" http://a/
  expect "script only, port as read" 0 "http://a/${T}-1:-5
"
  lookup "" --answer "unused:1" --manual "" http://a/
  expect "answer without an automatic URL is never asked" 0 "http://a/${T}DIRECT
"
  lookup "" --manual "a:1" --manual "b:2" http://a/
  expect "the last of a repeated option wins" 0 "http://a/${T}b:2
"
  lookup "" --version
  expect "version" 0 "webproxy-lookup ${version}
"
  lookup "" --help
  [[ $status == 0 && $out == "Usage: webproxy-lookup "* && $out == *"--auto-config URL"* ]] ||
    fail "--help: status $status, output $out"
  ;;

stdin)
  lookup $'http://a/\r\n\r\n\n \t \nftp://b/\nhttp://c/' --manual "$list"
  expect "CRLF and LF, blank lines skipped, last line unterminated" 0 "http://a/${T}proxy.example:3128
ftp://b/${T}direct.example:8080
http://c/${T}proxy.example:3128
"
  long="http://example.com/$(printf 'a%.0s' $(seq 1 100000))"
  lookup "${long}"$'\r\n' --manual "$list"
  expect "a line of 100 kB" 0 "${long}${T}proxy.example:3128
"
  lookup $'  http://a/\n' --manual "http=p:1 q:2"
  expect "leading blanks belong to the URL" 0 "  http://a/${T}q:2
"
  lookup "" --json
  expect "empty input prints nothing" 0 ""
  ;;

json)
  lookup "" --json --manual "http=proxy.example:3128 [::1]:8080" http://example.com/ ftp://b/
  expect "records" 0 '{"url":"http://example.com/","proxies":[{"host":"proxy.example","port":3128}]}
{"url":"ftp://b/","proxies":[{"host":"::1","port":8080}]}
'
  lookup "" --json http://example.com/
  expect "empty list" 0 '{"url":"http://example.com/","proxies":[]}
'
  lookup $'http://a/"q"\\b\tc\x01\x7f/\xc3\xa9\xf0\x9f\x98\x80\r\n' --json \
    --manual $'h"o\\st\x1f\xe2\x82\xac:7'
  expect "escaping, every code point kept" 0 '{"url":"http://a/\"q\"\\b\u0009c\u0001\u007f/'$'\xc3\xa9\xf0\x9f\x98\x80''","proxies":[{"host":"h\"o\\st\u001f'$'\xe2\x82\xac''","port":7}]}
'
  ;;

invalid_utf8)
  lookup "" --manual "$list" http://a/ $'http://\xff/' $'http://\xc3\xa9/' $'\xe2\x82'
  expect "arguments" 1 "http://a/${T}proxy.example:3128
http://é/${T}proxy.example:3128
" "argument 4: not valid UTF-8 at byte 8 (invalid byte); skipped" \
    "argument 6: not valid UTF-8 at byte 1 (truncated sequence); skipped"
  lookup $'http://a/\n\xc0\xaf\n\nhttp://\xed\xa0\x80/\r\nhttp://b/\n\xf4\x90\x80\x80\nftp://c/\n\x80' \
    --manual "$list"
  expect "standard input" 1 "http://a/${T}proxy.example:3128
http://b/${T}proxy.example:3128
ftp://c/${T}direct.example:8080
" "line 2: not valid UTF-8 at byte 1 (overlong encoding); skipped" \
    "line 4: not valid UTF-8 at byte 8 (surrogate code point); skipped" \
    "line 6: not valid UTF-8 at byte 1 (code point above U+10FFFF); skipped" \
    "line 8: not valid UTF-8 at byte 1 (unexpected continuation byte); skipped"
  [[ $(grep -c . <<<"$err") == 4 ]] || fail "standard input: one message per bad line: $err"
  ;;

usage)
  hint="Try 'webproxy-lookup --help' for more information."
  lookup "http://a/" --frobnicate
  expect "unknown option" 2 "" "unknown option '--frobnicate'" "$hint"
  lookup "http://a/" -
  expect "lone dash" 2 "" "unknown option '-'" "$hint"
  lookup "http://a/" http://a/ --manual
  expect "missing value" 2 "" "option '--manual' needs a value" "$hint"
  lookup "http://a/" --json --answer=$'\xc0\x80'
  expect "option value not UTF-8" 2 "" \
    "argument 2 (value of --answer): not valid UTF-8 at byte 1 (overlong encoding)" "$hint"
  lookup "" --json=yes http://a/
  expect "flag with a value" 2 "" "option '--json' takes no value" "$hint"
  lookup "" $'--\x01\xff'
  expect "unknown option shown safely" 2 "" "unknown option '--\\x01\\xff'"
  [[ $(wc -l <<<"$err") == 2 ]] || fail "usage error: a message and a hint: $err"
  ;;

failures)
  # A full output device is reported, not ignored.
  "$tool" http://a/ >/dev/full 2>"$work/err"
  status=$?
  [[ $status == 3 ]] || fail "write error: exit status $status, want 3"
  grep -q "error writing standard output" "$work/err" || fail "write error: $(cat "$work/err")"
  # Standard input that cannot be read (a directory) is reported too.
  "$tool" <"$work" >"$work/out" 2>"$work/err"
  status=$?
  [[ $status == 3 ]] || fail "read error: exit status $status, want 3"
  grep -q "error reading standard input" "$work/err" || fail "read error: $(cat "$work/err")"
  ;;

*)
  echo "unknown behaviour '$behaviour'" >&2
  exit 2
  ;;
esac

((failures == 0))
