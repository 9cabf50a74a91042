#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks of webproxy-lookup: lookup_test.sh TOOL BEHAVIOUR VERSION [SANITIZED].
# Each behaviour runs the command on a few inputs and compares its standard
# output, standard error and exit status with what they must be. SANITIZED
# (1 under a sanitizer) skips what a sanitizer's runtime cannot bear.
set -uo pipefail

tool=$1
behaviour=$2
version=$3
sanitized=${4:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
source "$(dirname "$0")/harness.sh"

# lookup INPUT ARGS...: runs the tool with INPUT (printf-free bytes) on
# standard input; sets out, err and status.
lookup() {
  printf '%s' "$1" >"$work/in"
  shift
  lookup_in "$@"
}

# lookup_in ARGS...: the same with standard input as it stands in $work/in.
lookup_in() {
  "$tool" "$@" <"$work/in" >"$work/out" 2>"$work/err"
  status=$?
  collect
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
  expect "no entry applies: the empty record is left out, repeated URL" 0 "http://a/${T}DIRECT
http://a/${T}DIRECT
"
  lookup "" --auto-config http://cfg.example/p.pac --answer "https=s:1" --manual "m:2" http://a/
  expect "an empty record among usable ones is left out" 0 "http://a/${T}m:2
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
  lookup $'\xef\xbb\xbfhttp://a/\n\xef\xbb\xbfhttp://b/\n' --manual "http=p:1 q:2"
  expect "a byte order mark is skipped at the start only" 0 "http://a/${T}p:1
"$'\xef\xbb\xbf'"http://b/${T}q:2
"
  lookup $'\xef\xbb\xbf\r\nhttp://a/\n' --manual "p:1"
  expect "a byte order mark alone makes a blank line" 0 "http://a/${T}p:1
"  # Each answer is out before the next line is read: a client can talk to the tool line by line.
  for mode in "" --json; do
    coproc LINES { exec "$tool" $mode --manual p:1 2>"$work/err"; }
    for url in http://a/ http://b/; do
      printf '%s\n' "$url" >&"${LINES[1]}"
      answer=
      IFS= read -r -t 10 answer <&"${LINES[0]}"
      [[ $answer == "$url"* || $answer == *"\"$url\""* ]] ||
        fail "standard input ${mode:-text}: no answer for $url before the next line: '$answer'"
    done
    exec {LINES[1]}>&-
    wait "$LINES_PID"
  done
  ;;

escaping)
  # One URL, one line of two columns, whatever the URL and the hosts hold.
  lookup "" --manual "p:1" $'http://a/\nhttp://b/\tq:2' $'http://c/\r' 'http://d/\n'
  expect "line feed, tab, carriage return and backslash in arguments" 0 "http://a/\\nhttp://b/\\tq:2${T}p:1
http://c/\\r${T}p:1
http://d/\\\\n${T}p:1
"
  printf 'http://a/\0b\1\37\177\303\251\n' >"$work/in"
  lookup_in --manual "p:1"
  expect "NUL, other controls and DEL on standard input; other text raw" 0 "http://a/\\x00b\\x01\\x1f\\x7f"$'\xc3\xa9'"${T}p:1
"
  lookup "" --manual $'h\x01o\\s\tt\nx:7' http://a/
  expect "controls and backslashes in a host" 0 "http://a/${T}h\\x01o\\\\s\\tt\\nx:7
"
  lookup "" --manual "DIRECT" http://a/
  expect "a host that reads DIRECT is told from the marker" 0 "http://a/${T}\\x44IRECT:0
"
  lookup "" --manual "http=DIRECTION:1 DIRECT:2" http://a/ ftp://b/
  expect "only the exact word is escaped" 0 "http://a/${T}DIRECTION:1
ftp://b/${T}\\x44IRECT:2
"
  lookup "" --json --manual "DIRECT" http://a/
  expect "JSON keeps the host as it is" 0 '{"url":"http://a/","proxies":[{"host":"DIRECT","port":0}]}
'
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
  lookup "http://a/" -x
  expect "unknown short option" 2 "" "unknown option '-x'" "$hint"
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
  # Endless input into a full device: the first failed write ends the run.
  yes http://a/ | timeout 60 "$tool" --manual p:1 >/dev/full 2>"$work/err"
  status=${PIPESTATUS[1]}
  [[ $status == 3 ]] || fail "endless input, write error: exit status $status, want 3"
  grep -q "error writing standard output" "$work/err" || fail "endless input: $(cat "$work/err")"
  for option in --help -h --version; do
    "$tool" "$option" >/dev/full 2>"$work/err"
    status=$?
    [[ $status == 3 ]] || fail "$option into a full device: exit status $status, want 3"
  done
  ;;

memory)
  # A 10 MB line under ever larger limits on the address space: wherever the
  # memory runs out, the run ends with status 3 and says so, never as a skipped
  # line or a read error.
  if ((sanitized)); then
    echo "skipped: a sanitizer's runtime does not run under ulimit -v"
    exit 77
  fi
  { printf 'http://'; head -c 10000000 /dev/zero | tr '\0' a; echo; } >"$work/in"
  failed=0
  for limit in $(seq 20000 10000 200000); do
    # Below what loading the tool and its libraries takes, the loader fails before the tool
    # runs: no limit for the tool to meet.
    (ulimit -v "$limit" && exec "$tool" --version) >/dev/null 2>&1 || continue
    (ulimit -v "$limit" && exec "$tool" --manual p:1) <"$work/in" >/dev/null 2>"$work/err"
    status=$?
    err=$(cat "$work/err")
    case $status in
    0) ;;
    3)
      ((failed += 1))
      [[ $err == "webproxy-lookup: out of memory" ]] || fail "limit ${limit} kB: $err"
      ;;
    *) fail "limit ${limit} kB: exit status $status, want 0 or 3: $err" ;;
    esac
  done
  ((failed > 0)) || fail "no limit ran out of memory"
  ;;

*)
  echo "unknown behaviour '$behaviour'" >&2
  exit 2
  ;;
esac

((failures == 0))
