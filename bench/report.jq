# SPDX-License-Identifier: MIT
# The table of bench/results.md from the JSON output of qvwebproxy_bench:
# medians of the repetitions and ratios between rows of the same run. A run
# with one repetition has no medians and reports its single measurements; rows
# that a run left out show as "-".
([.benchmarks[] | select(.aggregate_name == "median")]) as $medians
| (if ($medians | length) > 0 then $medians
   else [.benchmarks[] | select(.run_type == "iteration")] end) as $rows
| ($rows | map({key: .run_name, value: .}) | from_entries) as $m
|
def per(x; d): if x == null then null else x / d end;
def t(n): $m[n].real_time;
def f(x): if x == null then "-" elif x >= 100 then (x | round | tostring)
          else ((x * 100 | round) / 100 | tostring) end;
def r(a; b): if a == null or b == null then "-" else f(a / b) + "x" end;
def parse(w; title; target):
  ("parse/" + w + "/") as $p
  | "| \(title) | \(f(t($p + "library"))) | \(f(t($p + "floor"))) | **\(r(t($p + "library"); t($p + "floor")))** | \(target) "
  + "| \(f(t($p + "split_first"))) | \(r(t($p + "split_first"); t($p + "library"))) "
  + "| \(f($m[$p + "library"]["allocs/call"])) | \(f(per($m[$p + "library"].bytes_per_second; 1e9))) | \(f(per($m[$p + "floor"].bytes_per_second; 1e9))) |";
def cached(n):
  ("cached_lookup/" + n + "/") as $p
  | "| \(n) | \(f(t($p + "library"))) | \(f(t($p + "map_find"))) | **\(r(t($p + "library"); t($p + "map_find")))** "
  + "| \(f(t($p + "unordered_find"))) | \(f($m[$p + "library"]["allocs/call"])) |";
def first(k):
  ("first_lookup/" + k + "_types/") as $p
  | "| \(k) | \(f(t($p + "library"))) | \(f(t($p + "floor"))) | \(f($m[$p + "library"]["allocs/call"])) "
  + "| \(f($m[$p + "floor"]["allocs/call"])) | \(f($m[$p + "library"]["bytes/url"])) "
  + "| \(f($m[$p + "floor"]["bytes/url"])) | **\(r($m[$p + "library"]["bytes/url"]; $m[$p + "floor"]["bytes/url"]))** |";
(if ($medians | length) > 0 then "Medians of \($medians[0].repetitions) repetitions."
 else "One repetition: single measurements, no medians." end),
"",
"Parser (ns per call; B/ns = bytes up to the applying entry per nanosecond)",
"",
"| workload | library | floor | ratio | target | split-first | library speed-up | allocs/call | B/ns | floor B/ns |",
"|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
parse("first_of_3_applies"; "3 entries, first applies"; "<= 2x"),
parse("second_of_3_after_near_miss"; "3 entries, a near miss, then the second applies"; "<= 2x"),
parse("last_of_50_applies"; "50 entries, last applies"; "<= 3x"),
parse("last_of_50_near_misses"; "50 entries, every tenth a near miss, last applies"; "<= 3x"),
parse("last_of_2000_applies"; "2,000 entries, last applies"; "<= 2x"),
parse("last_of_2000_near_misses"; "2,000 entries, every tenth a near miss, last applies"; "<= 2x"),
parse("none_of_50_applies"; "50 entries, none applies"; "-"),
"",
"Cached lookup (ns per call; target: ratio <= 1.2x, 0 allocations)",
"",
"| cached URLs | library | std::map find | ratio | std::unordered_map find | allocs/call |",
"|---:|---:|---:|---:|---:|---:|",
cached("1000"), cached("10000"), cached("100000"), cached("1000000"),
"",
"First-time lookup and memory per cached URL (target: bytes ratio <= 1.3x)",
"",
"| enabled types | library ns | floor ns | allocs/call | floor allocs/call | bytes/url | floor bytes/url | bytes ratio |",
"|---:|---:|---:|---:|---:|---:|---:|---:|",
first("1"), first("3")
