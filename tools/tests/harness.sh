# SPDX-License-Identifier: MIT
# What the tools' shell tests share, sourced after they set `work` (a temporary folder) and
# `failures=0`: reading a run's output, and checking it.

# collect: reads the last run's $work/out and $work/err into out and err. The trailing x keeps
# the final newlines that command substitution drops.
collect() {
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

# expect NAME STATUS STDOUT [STDERR-SUBSTRING...]: checks the last run (status, out, err).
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
