#!/usr/bin/env bash
# OPTIONS load through the whole stack: sip_interop_ua (transports,
# transactions, stack events, worker pool) answers every OPTIONS with 200
# from its handler. For UDP (SIPp -t u1) and TCP (-t t1) it searches the
# highest offered rate held for the step time with no failed call and
# retransmissions under 1 % of the requests (and no send the system refused),
# and gives the program's CPU and memory at that rate. Every step runs its
# own program, which must then stop cleanly on SIGTERM (exit 0, its
# "stopped ..." line, every OPTIONS handed up once).
#
#   options_load.sh [options] <build-dir>
#     --smoke            one 5 s step at 50/s per transport; fails when it does
#                        not hold or the program does not stop cleanly
#     --transports LIST  udp,tcp (default) or one of them
#     --seconds N        step time (default 10)
#     --start R          first rate of the search (default 500)
#     --max R            highest rate tried (default 100000)
#     --per-client R     calls per second one SIPp client offers (default 5000)
#     --max-clients N    SIPp clients at most (default 8)
#     --packet-threads N "sip-packet" threads of ours (default 4; 0: packets
#                        are handled on the deferred-call thread)
#     --port P           the program's port (default 26000; clients from P+100)
#     --work DIR         output folder (default <build-dir>/bench-load/options)
#     --keep             keep the program's logs and event lines of every step
#
# Exit status: 0 when every step's program stopped cleanly (and, with
# --smoke, held its rate); 1 otherwise.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

smoke=0 transports=udp,tcp seconds=10 start=500 max=100000 per_client=5000 packet_threads=4 max_clients=8 port=26000
work='' keep=0 build=''
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --transports) transports=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --start) start=$2; shift ;;
    --max) max=$2; shift ;;
    --per-client) per_client=$2; shift ;;
    --packet-threads) packet_threads=$2; shift ;;
    --max-clients) max_clients=$2; shift ;;
    --port) port=$2; shift ;;
    --work) work=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,/^set -uo/p' "$0" | sed '$d'; exit 0 ;;
    -*) die "unknown option $1" ;;
    *) [ -z "$build" ] || die "one build folder only"; build=$1 ;;
  esac
  shift
done
[ -n "$build" ] || die "usage: options_load.sh [options] <build-dir>"
ua=$build/interop/sip_interop_ua
ua_threads=()
[ "$packet_threads" = 0 ] || ua_threads=(--packet-threads "$packet_threads")
[ -x "$ua" ] || die "$ua not built (target sip_interop_ua)"
need_sipp
[ -n "$work" ] || work=$build/bench-load/options
[ "$smoke" = 0 ] || seconds=5
client_port=$((port + 100))
mkdir -p "$work"
work=$(cd "$work" && pwd)

unclean=0
declare -A figures

# step_options <transport> <rate>: one step; 0 when the rate was held.
step_options() {
  local transport=$1 rate=$2
  local dir=$work/$transport-$rate clients ua_pid cpu0 cpu1 t0 t1 hwm pss
  rm -rf "$dir"
  mkdir -p "$dir/logs"
  clients=$(clients_for "$rate" "$per_client" "$max_clients")
  "$ua" "${ua_threads[@]}" 127.0.0.1 "$port" udp,tcp "$dir/logs" >"$dir/ua.out" 2>&1 &
  ua_pid=$!
  if ! wait_for_line "$dir/ua.out" '^ready$' "$ua_pid" 20; then
    note "the program did not start:"; tail -n 5 "$dir/ua.out" >&2
    stop_process "$ua_pid" 5
    exit 1
  fi
  cpu0=$(cpu_ticks "$ua_pid")
  t0=$(date +%s.%N)
  local sipp_transport=u1
  [ "$transport" = tcp ] && sipp_transport=t1
  run_fleet "$dir" "$rate" "$clients" "$client_port" "127.0.0.1:$port" "$seconds" \
    -sf "$here/options_uac.xml" -t "$sipp_transport"
  t1=$(date +%s.%N)
  cpu1=$(cpu_ticks "$ua_pid")
  hwm=$(peak_rss_kb "$ua_pid")
  pss=$(pss_kb "$ua_pid")
  judge_fleet 1 "$seconds"

  local stop_started stop_took
  stop_started=$(date +%s.%N)
  stop_process "$ua_pid" 120
  stop_took=$(awk -v a="$stop_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  local summary shutdown=clean handed
  summary=$(grep '^stopped ' "$dir/ua.out")
  handed=$(grep -c '^EVENT message OPTIONS 0 ' "$dir/ua.out")
  if [ "$STOP_STATUS" != 0 ]; then
    shutdown="exit status $STOP_STATUS"
  elif [ -z "$summary" ]; then
    shutdown="no stopped line"
  elif grep -q ' live=' <<<"$summary" && [ "$(sed -n 's/.* live=\([0-9-]*\).*/\1/p' <<<"$summary")" != 0 ]; then
    shutdown="live objects left: $summary"
  elif [ "$HELD" = yes ] && [ "$handed" != "$FLEET_CALLS" ]; then
    shutdown="$handed OPTIONS handed up for $FLEET_CALLS calls"
  fi
  # Sends the system refused (a full socket buffer under overload) fail the
  # step, not the stop.
  local refused
  refused=$(sed -n 's/.*send-failures=\([0-9]*\).*/\1/p' <<<"$summary")
  if [ -n "$refused" ] && [ "$refused" != 0 ]; then
    HELD=no
    WHY="${WHY:+$WHY, }$refused failed sends"
  fi
  [ "$shutdown" = clean ] || unclean=1
  grep -v '^EVENT ' "$dir/ua.out" >"$dir/ua.summary"
  [ "$keep" = 1 ] || rm -rf "$dir/ua.out" "$dir/logs"

  local elapsed ticks=$((cpu1 - cpu0))
  elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  figures[$transport:$rate]="$(cpu_percent "$ticks" "$elapsed") $(cpu_per_call "$ticks" "$FLEET_SUCCESS") $((hwm / 1024)) $((pss / 1024))"
  printf '  %-3s %6d/s  %-4s clients %2d  calls %7d  failed %d  retrans %6s  cpu %4s%% (%s us/call)  peak RSS %4d MB  stop %s s: %s%s\n' \
    "$transport" "$rate" "$([ "$HELD" = yes ] && echo held || echo NOT)" "$clients" "$FLEET_CALLS" "$FLEET_FAILED" \
    "$(percent "$FLEET_RETRANS" "$FLEET_CALLS")" "$(cpu_percent "$ticks" "$elapsed")" \
    "$(cpu_per_call "$ticks" "$FLEET_SUCCESS")" $((hwm / 1024)) "$stop_took" "$shutdown" \
    "${WHY:+  ($WHY)}"
  [ "$HELD" = yes ]
}

step_udp() { step_options udp "$1"; }
step_tcp() { step_options tcp "$1"; }

echo "OPTIONS load on sip_interop_ua ($(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), steps of $seconds s)"
failed=0
declare -A best
for transport in ${transports//,/ }; do
  case $transport in udp | tcp) ;; *) die "unknown transport $transport" ;; esac
  if [ "$smoke" = 1 ]; then
    "step_$transport" 50 || failed=1
    best[$transport]=50
  else
    rate_search "step_$transport" "$start" "$max"
    best[$transport]=$BEST_RATE
  fi
done

echo
echo "highest OPTIONS rate held $seconds s (0 failed, retransmissions under 1 %), sip_interop_ua:"
printf '  %-9s %10s %10s %14s %14s %10s\n' transport "rate/s" "cpu %" "cpu us/call" "peak RSS MB" "PSS MB"
for transport in ${transports//,/ }; do
  rate=${best[$transport]}
  if [ "$rate" = 0 ] || [ -z "${figures[$transport:$rate]:-}" ]; then
    printf '  %-9s %10s\n' "$transport" "none"
    continue
  fi
  read -r cpu per hwm pss <<<"${figures[$transport:$rate]}"
  printf '  %-9s %10d %10s %14s %14s %10s\n' "$transport" "$rate" "$cpu" "$per" "$hwm" "$pss"
done
[ "$unclean" = 0 ] || { note "a program did not stop cleanly (see above)"; exit 1; }
[ "$failed" = 0 ] || { note "the smoke step did not hold its rate"; exit 1; }
exit 0
