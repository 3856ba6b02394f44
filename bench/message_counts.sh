#!/bin/bash
# Instructions (callgrind) and heap allocations (memcheck) per message for
# each library and message of message_bench, from two loop counts so that
# start-up drops out: (cost at 2N - cost at N) / N / messages per round.
#   bench/message_counts.sh <build-dir> [operation] [messages...]
# operation: parse_print (default), parse, print or copy (this stack's deep
# copy of a parsed message); messages: invite register ok200 rfc4475
# (default: all).
set -euo pipefail
build=${1:?build folder}
op=${2:-parse_print}
shift $(( $# >= 2 ? 2 : $# ))
messages=("$@")
[ ${#messages[@]} -eq 0 ] && messages=(invite register ok200 rfc4475)
bench=$build/bench/message_bench
n=${COUNTS_N:-500}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libs=$("$bench" --benchmark_list_tests=true 2>/dev/null | awk -F/ '$1=="parse"{print $3}' | sort -u)

ir() {  # total instructions of one loop run
  valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$bench" --loop="$1" >/dev/null 2>"$work/log"
  grep -E '^summary:|^totals:' "$work/cg" | head -1 | awk '{print $2}'
}
allocs() {  # heap allocations of one loop run
  valgrind --tool=memcheck --leak-check=no "$bench" --loop="$1" >/dev/null 2>"$work/log"
  sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$work/log" | tr -d ,
}
per_round() {  # messages in one round of a workload
  "$bench" --loop="$1:1" | sed -n 's/.* rounds of \([0-9]*\) messages.*/\1/p'
}

printf '%-12s %-9s %-7s %12s %10s\n' operation message library 'instr/msg' 'allocs/msg'
for m in "${messages[@]}"; do
  for l in $libs; do
    run="$op/$m/$l"
    count=$(per_round "$run" 2>/dev/null) || continue
    [ -n "$count" ] || continue
    i1=$(ir "$run:$n"); i2=$(ir "$run:$((2 * n))")
    a1=$(allocs "$run:$n"); a2=$(allocs "$run:$((2 * n))")
    printf '%-12s %-9s %-7s %12d %10.1f\n' "$op" "$m" "$l" $(( (i2 - i1) / n / count )) \
      "$(echo "($a2 - $a1) / $n / $count" | bc -l)"
  done
done
