# shellcheck shell=bash
# shellcheck disable=SC2034  # STOP_STATUS, BEST_RATE and the FLEET_* results are read by the scripts
# Helpers shared by options_load.sh and register_load.sh (sourced, not run).
#
# A load step runs a fleet of SIPp clients at one offered rate for a fixed
# time against a server started for that step alone, then reads SIPp's
# statistics files and the server's CPU and memory. rate_search finds the
# highest rate a step holds.

CLOCK_TICKS=$(getconf CLK_TCK)

note() { printf '%s\n' "$*" >&2; }
die() { note "error: $*"; exit 1; }

need_sipp() {
  command -v sipp >/dev/null || die "sipp not found (Debian package sip-tester)"
}

# utime + stime of the given processes, in clock ticks; a process that is
# gone counts 0. The command name is skipped up to its closing parenthesis,
# since it may hold blanks.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    # After the name: state is field 1, utime field 12, stime field 13.
    total=$((total + $(awk '{ print $12 + $13 }' <<<"$fields")))
  done
  echo "$total"
}

# Peak resident set (VmHWM) of one process, in kB.
peak_rss_kb() {
  awk '/^VmHWM:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/status" 2>/dev/null || echo 0
}

# Proportional set size summed over the given processes, in kB: pages
# shared between them (Kamailio's shared memory) count once in all.
pss_kb() {
  local total=0 pid value
  for pid in "$@"; do
    value=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# The process and its direct children.
process_tree() {
  echo "$1"
  ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' '
}

# Waits until the file has a line matching the pattern while the process
# lives; false after the timeout (seconds) or when the process ends.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 timeout=$4 waited=0
  while ! grep -q -- "$pattern" "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
    waited=$((waited + 1))
    [ "$waited" -lt $((timeout * 20)) ] || return 1
  done
}

# Sends SIGTERM and waits up to timeout seconds for the process (a child
# of this shell) to end; STOP_STATUS gets its exit status, 124 when it had
# to be killed.
stop_process() {
  local pid=$1 timeout=$2 waited=0
  kill -TERM "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null && [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" != Z ]; do
    sleep 0.1
    waited=$((waited + 1))
    if [ "$waited" -ge $((timeout * 10)) ]; then
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      STOP_STATUS=124
      return
    fi
  done
  wait "$pid"
  STOP_STATUS=$?
}

# The last value of a column of a SIPp statistics file (-trace_stat), by
# its header name.
sipp_stat() {
  awk -F';' -v column="$2" '
    NR == 1 { for (i = 1; i <= NF; ++i) if ($i == column) at = i; next }
    NF > 1 { last = $at }
    END { print (at && last != "") ? last + 0 : 0 }' "$1"
}

# run_fleet <dir> <rate> <clients> <first-port> <target> <seconds> <sipp-args...>
#
# Starts the clients at once, each at its share of the rate for the given
# seconds (-m calls), client k on port first-port + k, its files
# <dir>/client-<k>.*; "%k" in an argument becomes the client's number.
# Waits for all and sets:
#   FLEET_CALLS      calls planned
#   FLEET_SUCCESS    calls that ended well
#   FLEET_FAILED     calls that failed
#   FLEET_RETRANS    retransmitted messages
#   FLEET_WALL       seconds from start to the last client's end
#   FLEET_STATUS     0 when every client exited 0
#   FLEET_CLIENT_CPU highest share of one core a client used (percent)
run_fleet() {
  local dir=$1 rate=$2 clients=$3 first_port=$4 target=$5 seconds=$6
  shift 6
  local k per started ended pids=() args arg
  FLEET_CALLS=0
  started=$(date +%s.%N)
  for ((k = 0; k < clients; ++k)); do
    # The rate is shared out so that the shares add up to it.
    per=$(((rate * (k + 1)) / clients - (rate * k) / clients))
    [ "$per" -gt 0 ] || continue
    FLEET_CALLS=$((FLEET_CALLS + per * seconds))
    args=()
    for arg in "$@"; do args+=("${arg//%k/$k}"); done
    (
      cd "$dir" || exit 1
      TIMEFORMAT='%R %U %S'
      time sipp "$target" -nostdin -i 127.0.0.1 -p $((first_port + k)) \
        -r "$per" -rp 1000 -l "$((per > 100 ? per : 100))" -m $((per * seconds)) \
        -timeout $((seconds + 8))s -timeout_error -max_recv_loops 10000 \
        -trace_stat -fd 1 -stf "client-$k.csv" -trace_err -error_file "client-$k-errors.log" \
        "${args[@]}" >"client-$k.out" 2>&1
      echo "status $?" >"client-$k.status"
    ) 2>"$dir/client-$k.time" &
    pids+=($!)
  done
  wait "${pids[@]}"
  ended=$(date +%s.%N)
  FLEET_WALL=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')
  FLEET_SUCCESS=0 FLEET_FAILED=0 FLEET_RETRANS=0 FLEET_STATUS=0 FLEET_CLIENT_CPU=0
  local status share
  for ((k = 0; k < clients; ++k)); do
    [ -f "$dir/client-$k.status" ] || continue
    status=$(awk '{ print $2 }' "$dir/client-$k.status")
    [ "$status" = 0 ] || FLEET_STATUS=1
    if [ -f "$dir/client-$k.csv" ]; then
      FLEET_SUCCESS=$((FLEET_SUCCESS + $(sipp_stat "$dir/client-$k.csv" 'SuccessfulCall(C)')))
      FLEET_FAILED=$((FLEET_FAILED + $(sipp_stat "$dir/client-$k.csv" 'FailedCall(C)')))
      FLEET_RETRANS=$((FLEET_RETRANS + $(sipp_stat "$dir/client-$k.csv" 'Retransmissions(C)')))
    else
      FLEET_STATUS=1
    fi
    share=$(awk 'NF == 3 && $1 > 0 { printf "%d", 100 * ($2 + $3) / $1 }' "$dir/client-$k.time")
    [ "${share:-0}" -gt "$FLEET_CLIENT_CPU" ] && FLEET_CLIENT_CPU=$share
  done
  return 0
}

# Whether the fleet held the rate: every client exited 0, no call failed,
# every planned call ended well, retransmissions under 1 % of the requests
# sent, and the calls were offered at no less than 95 % of the rate (the
# slowest client ended within seconds / 0.95 plus the SIPp start). Sets
# HELD (yes/no) and WHY.
judge_fleet() {
  local requests_per_call=$1 seconds=$2
  local requests=$((FLEET_CALLS * requests_per_call))
  HELD=no
  if [ "$FLEET_FAILED" != 0 ]; then
    WHY="$FLEET_FAILED failed calls"
  elif [ "$FLEET_SUCCESS" != "$FLEET_CALLS" ]; then
    WHY="$FLEET_SUCCESS of $FLEET_CALLS calls ended well"
  elif [ "$FLEET_STATUS" != 0 ]; then
    WHY="a client ended badly"
  elif [ $((FLEET_RETRANS * 100)) -ge "$requests" ]; then
    WHY="retransmissions $(percent "$FLEET_RETRANS" "$requests")"
  elif awk -v wall="$FLEET_WALL" -v s="$seconds" 'BEGIN { exit !(wall > s / 0.95 + 0.3) }'; then
    WHY="the rate was not offered in time (${FLEET_WALL} s)"
  else
    HELD=yes
    WHY=
  fi
  # A client that used most of a core may itself have been the limit.
  [ "$HELD" = yes ] || [ "$FLEET_CLIENT_CPU" -lt 90 ] || WHY="$WHY; a client used ${FLEET_CLIENT_CPU}% of a core"
}

percent() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f%%", (b > 0 ? 100 * a / b : 0) }'
}

# CPU share (percent of one core) of ticks over seconds.
cpu_percent() {
  awk -v t="$1" -v hz="$CLOCK_TICKS" -v s="$2" 'BEGIN { printf "%d", (s > 0 ? 100 * t / hz / s : 0) }'
}

# CPU microseconds per call.
cpu_per_call() {
  awk -v t="$1" -v hz="$CLOCK_TICKS" -v n="$2" 'BEGIN { printf "%d", (n > 0 ? 1e6 * t / hz / n : 0) }'
}

# Clients for a rate: one per per_client calls per second, at most max.
clients_for() {
  local rate=$1 per_client=$2 max=$3 n
  n=$(((rate + per_client - 1) / per_client))
  [ "$n" -ge 1 ] || n=1
  [ "$n" -le "$max" ] || n=$max
  echo "$n"
}

# rate_search <step-function> <start> <max>
#
# Doubles the rate from start until a step does not hold it (or max is
# reached), then bisects between the highest rate held and the lowest not
# held until they are within a tenth of each other (at least 50 apart);
# when start itself is not held it halves down to 50. The step function
# takes the rate and returns 0 when held. Sets BEST_RATE (0 when none).
rate_search() {
  local step=$1 start=$2 max=$3
  local good=0 bad=0 rate=$start
  while :; do
    if "$step" "$rate"; then
      good=$rate
      [ "$rate" -lt "$max" ] || break
      rate=$((rate * 2))
      [ "$rate" -le "$max" ] || rate=$max
    else
      bad=$rate
      break
    fi
  done
  if [ "$good" = 0 ]; then
    while [ "$bad" -gt 50 ]; do
      rate=$((bad / 2))
      if "$step" "$rate"; then good=$rate; break; fi
      bad=$rate
    done
  fi
  if [ "$good" -gt 0 ] && [ "$bad" -gt 0 ]; then
    local gap
    while :; do
      gap=$((good / 10))
      [ "$gap" -ge 50 ] || gap=50
      [ $((bad - good)) -gt "$gap" ] || break
      rate=$(((good + bad) / 2))
      # Round to a tidy figure.
      if [ "$rate" -ge 1000 ]; then rate=$((rate / 100 * 100)); else rate=$((rate / 10 * 10)); fi
      if [ "$rate" -le "$good" ] || [ "$rate" -ge "$bad" ]; then break; fi
      if "$step" "$rate"; then good=$rate; else bad=$rate; fi
    done
  fi
  BEST_RATE=$good
}
