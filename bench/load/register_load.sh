#!/usr/bin/env bash
# REGISTER load with digest over many users, in one run against the
# built-in registrar of sip_interop_ua (--accounts, one account per user,
# each with its own password) and against Kamailio (kamailio.cfg next to
# this script: foreground, its own loopback port, 8 children, contacts in
# memory, one fixed password). Every call is REGISTER, 401 with the
# challenge, REGISTER with the answer, 200, over UDP with a new Call-ID.
#
# For each it searches the highest offered rate held for the step time with
# no failed call and retransmissions under 1 % of the requests (for ours, no
# send the system refused either), and gives the CPU and memory of the
# server at that rate. Every step runs its own server. Ours must then stop
# cleanly on SIGTERM (exit 0, its "stopped ..." line, one REGISTERED line per
# call); Kamailio must end on SIGTERM with all its processes.
#
#   register_load.sh [options] <build-dir>
#     --smoke            one 5 s step at 50/s against each; fails when one
#                        does not hold or a server does not stop cleanly
#     --only WHICH       ours or kamailio (default both)
#     --users N          users (default 20000)
#     --seconds N        step time (default 10)
#     --start R          first rate of the search (default 1000)
#     --max R            highest rate tried (default 200000)
#     --per-client R     calls per second one SIPp client offers (default 5000)
#     --max-clients N    SIPp clients at most (default 16)
#     --packet-threads N "sip-packet" threads of ours (default 4; 0: packets
#                        are handled on the deferred-call thread)
#     --port P           ours on P, Kamailio on P+2, clients from P+100
#                        (default 26002)
#     --cpus LIST        run either server on these cores only (taskset -c
#                        LIST), so both get the same share of a busy machine
#     --work DIR         output folder (default <build-dir>/bench-load/register)
#     --keep             keep the servers' logs and output of every step
#
# Exit status: 0 when every step's server stopped cleanly (and, with
# --smoke, held its rate); 1 otherwise.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

smoke=0 only='' users=20000 seconds=10 start=1000 max=200000 per_client=5000 packet_threads=4 max_clients=16 port=26002
work='' keep=0 build='' cpus=''
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --only) only=$2; shift ;;
    --users) users=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --start) start=$2; shift ;;
    --max) max=$2; shift ;;
    --per-client) per_client=$2; shift ;;
    --packet-threads) packet_threads=$2; shift ;;
    --max-clients) max_clients=$2; shift ;;
    --port) port=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --work) work=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,/^set -uo/p' "$0" | sed '$d'; exit 0 ;;
    -*) die "unknown option $1" ;;
    *) [ -z "$build" ] || die "one build folder only"; build=$1 ;;
  esac
  shift
done
[ -n "$build" ] || die "usage: register_load.sh [options] <build-dir>"
case $only in "" | ours | kamailio) ;; *) die "--only takes ours or kamailio" ;; esac
targets=()
[ "$only" = kamailio ] || targets+=(ours)
[ "$only" = ours ] || targets+=(kamailio)
ua=$build/interop/sip_interop_ua
ua_threads=()
[ "$packet_threads" = 0 ] || ua_threads=(--packet-threads "$packet_threads")
if [ "$only" != kamailio ]; then
  [ -x "$ua" ] || die "$ua not built (target sip_interop_ua)"
fi
if [ "$only" != ours ]; then
  command -v kamailio >/dev/null || die "kamailio not found (Debian package kamailio)"
fi
need_sipp
pin=()
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || die "taskset not found (Debian package util-linux)"
  pin=(taskset -c "$cpus")
fi
command -v python3 >/dev/null || die "python3 not found"
[ -n "$work" ] || work=$build/bench-load/register
[ "$smoke" = 0 ] || { seconds=5; [ "$users" -le 1000 ] || users=1000; }
kamailio_port=$((port + 2))
client_port=$((port + 100))
# Kamailio checks every user against this one password.
kamailio_password=load-secret
mkdir -p "$work"
work=$(cd "$work" && pwd)

# users_for <target> <clients>: the folder with that many client files for
# the target and --users users; made on first use. The same user names for
# both targets.
users_for() {
  local target=$1 clients=$2 dir=$work/users/$1-$users-$2
  if [ ! -f "$dir/users-0.csv" ]; then
    if [ "$target" = ours ]; then
      python3 "$here/make_users.py" --users "$users" --clients "$clients" --out "$dir" || die "cannot write users"
    else
      python3 "$here/make_users.py" --users "$users" --clients "$clients" --out "$dir" \
        --password "$kamailio_password" || die "cannot write users"
    fi
  fi
  echo "$dir"
}

unclean=0
declare -A figures

# Starts ours on the step's folder; sets SERVER_PIDS.
start_ours() {
  local dir=$1
  # The REGISTERED lines are counted; the per-event lines are left out.
  "${pin[@]}" "$ua" "${ua_threads[@]}" --accounts "$(users_for ours 1)/accounts.txt" --no-events 127.0.0.1 "$port" udp "$dir/logs" >"$dir/server.out" 2>&1 &
  SERVER_PIDS=($!)
  if ! wait_for_line "$dir/server.out" '^ready$' "${SERVER_PIDS[0]}" 120; then
    note "the program did not start:"; tail -n 5 "$dir/server.out" >&2
    stop_process "${SERVER_PIDS[0]}" 5
    exit 1
  fi
}

# Stops ours; sets SHUTDOWN (clean or what went wrong).
stop_ours() {
  local dir=$1 summary registered
  stop_process "${SERVER_PIDS[0]}" 120
  summary=$(grep '^stopped ' "$dir/server.out")
  registered=$(grep -c '^REGISTERED user=' "$dir/server.out")
  SHUTDOWN=clean
  if [ "$STOP_STATUS" != 0 ]; then
    SHUTDOWN="exit status $STOP_STATUS"
  elif [ -z "$summary" ]; then
    SHUTDOWN="no stopped line"
  elif grep -q ' live=' <<<"$summary" && [ "$(sed -n 's/.* live=\([0-9-]*\).*/\1/p' <<<"$summary")" != 0 ]; then
    SHUTDOWN="live objects left: $summary"
  elif [ "$HELD" = yes ] && [ "$registered" != "$FLEET_CALLS" ]; then
    SHUTDOWN="$registered registrations reported for $FLEET_CALLS calls"
  fi
  # Sends the system refused (a full socket buffer under overload) fail the
  # step, not the stop.
  local refused
  refused=$(sed -n 's/.*send-failures=\([0-9]*\).*/\1/p' <<<"$summary")
  if [ -n "$refused" ] && [ "$refused" != 0 ]; then
    HELD=no
    WHY="${WHY:+$WHY, }$refused failed sends"
  fi
  grep -v -e '^EVENT ' -e '^REGISTERED ' "$dir/server.out" >"$dir/server.summary"
  [ "$keep" = 1 ] || rm -rf "$dir/server.out" "$dir/logs"
}

start_kamailio() {
  local dir=$1 waited=0
  "${pin[@]}" kamailio -f "$here/kamailio.cfg" -DD -E -m 1024 -l "udp:127.0.0.1:$kamailio_port" -w "$dir" \
    -A "LOAD_PASSWORD=\"$kamailio_password\"" >"$dir/server.out" 2>&1 &
  SERVER_PIDS=($!)
  # Ready once the socket is bound and the children are forked.
  while :; do
    kill -0 "${SERVER_PIDS[0]}" 2>/dev/null || { tail -n 5 "$dir/server.out" >&2; die "kamailio ended at start"; }
    if ss -Hlun "sport = :$kamailio_port" 2>/dev/null | grep -q . &&
      [ "$(process_tree "${SERVER_PIDS[0]}" | wc -l)" -gt 8 ]; then
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
    [ "$waited" -lt 200 ] || die "kamailio did not start"
  done
  sleep 0.2
  mapfile -t SERVER_PIDS < <(process_tree "${SERVER_PIDS[0]}")
}

stop_kamailio() {
  local dir=$1 main=${SERVER_PIDS[0]} pid left=
  stop_process "$main" 30
  for pid in "${SERVER_PIDS[@]:1}"; do
    kill -0 "$pid" 2>/dev/null && left="$left $pid"
  done
  SHUTDOWN=clean
  if [ "$STOP_STATUS" = 124 ]; then
    SHUTDOWN="did not end on SIGTERM"
  elif [ -n "$left" ]; then
    SHUTDOWN="processes left:$left"
  fi
  local errors
  errors=$(grep -c 'ERROR' "$dir/server.out")
  [ "$errors" = 0 ] || SHUTDOWN="$SHUTDOWN, $errors error lines"
  [ "$keep" = 1 ] || { tail -n 20 "$dir/server.out" >"$dir/server.summary"; rm -f "$dir/server.out"; }
}

# step_register <target> <rate>: one step; 0 when the rate was held.
step_register() {
  local target=$1 rate=$2
  local dir=$work/$target-$rate clients cpu0 cpu1 t0 t1 hwm=0 pss server_port users_dir
  rm -rf "$dir"
  mkdir -p "$dir/logs"
  clients=$(clients_for "$rate" "$per_client" "$max_clients")
  users_dir=$(users_for "$target" "$clients")
  if [ "$target" = ours ]; then
    server_port=$port
    start_ours "$dir"
  else
    server_port=$kamailio_port
    start_kamailio "$dir"
  fi
  cpu0=$(cpu_ticks "${SERVER_PIDS[@]}")
  t0=$(date +%s.%N)
  run_fleet "$dir" "$rate" "$clients" "$client_port" "127.0.0.1:$server_port" "$seconds" \
    -sf "$here/register_uac.xml" -t u1 -inf "$users_dir/users-%k.csv" -au '[field0]' -ap '[field1]'
  t1=$(date +%s.%N)
  cpu1=$(cpu_ticks "${SERVER_PIDS[@]}")
  local pid value
  for pid in "${SERVER_PIDS[@]}"; do
    value=$(peak_rss_kb "$pid")
    [ "$value" -le "$hwm" ] || hwm=$value
  done
  pss=$(pss_kb "${SERVER_PIDS[@]}")
  judge_fleet 2 "$seconds"
  "stop_$target" "$dir"
  [ "$SHUTDOWN" = clean ] || unclean=1

  local elapsed ticks=$((cpu1 - cpu0))
  elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  figures[$target:$rate]="$(cpu_percent "$ticks" "$elapsed") $(cpu_per_call "$ticks" "$FLEET_SUCCESS") $((hwm / 1024)) $((pss / 1024))"
  printf '  %-8s %6d/s  %-4s clients %2d  calls %7d  failed %d  retrans %6s  cpu %4s%% (%s us/call)  PSS %4d MB: %s%s\n' \
    "$target" "$rate" "$([ "$HELD" = yes ] && echo held || echo NOT)" "$clients" "$FLEET_CALLS" "$FLEET_FAILED" \
    "$(percent "$FLEET_RETRANS" $((FLEET_CALLS * 2)))" "$(cpu_percent "$ticks" "$elapsed")" \
    "$(cpu_per_call "$ticks" "$FLEET_SUCCESS")" $((pss / 1024)) "$SHUTDOWN" "${WHY:+  ($WHY)}"
  [ "$HELD" = yes ]
}

step_ours() { step_register ours "$1"; }
step_kamailio() { step_register kamailio "$1"; }

echo "REGISTER load with digest, $users users, UDP ($(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), steps of $seconds s${cpus:+, servers on cores $cpus})"
failed=0
declare -A best
for target in "${targets[@]}"; do
  if [ "$smoke" = 1 ]; then
    "step_$target" 50 || failed=1
    best[$target]=50
  else
    rate_search "step_$target" "$start" "$max"
    best[$target]=$BEST_RATE
  fi
done

echo
echo "highest REGISTER rate held $seconds s (401 then 200, 0 failed, retransmissions under 1 %):"
printf '  %-22s %10s %8s %12s %18s %10s\n' server "rate/s" "cpu %" "cpu us/reg" "peak RSS MB (max)" "PSS MB"
for target in "${targets[@]}"; do
  rate=${best[$target]}
  name="sip_interop_ua"
  [ "$target" = kamailio ] && name="kamailio (8 children)"
  if [ "$rate" = 0 ] || [ -z "${figures[$target:$rate]:-}" ]; then
    printf '  %-22s %10s\n' "$name" "none"
    continue
  fi
  read -r cpu per hwm pss <<<"${figures[$target:$rate]}"
  printf '  %-22s %10d %8s %12s %18s %10s\n' "$name" "$rate" "$cpu" "$per" "$hwm" "$pss"
done
if [ "${#targets[@]}" = 2 ] && [ "${best[kamailio]}" -gt 0 ]; then
  echo "  ours / kamailio: $(awk -v a="${best[ours]}" -v b="${best[kamailio]}" 'BEGIN { printf "%.2f", a / b }')"
fi
[ "$unclean" = 0 ] || { note "a server did not stop cleanly (see above)"; exit 1; }
[ "$failed" = 0 ] || { note "a smoke step did not hold its rate"; exit 1; }
exit 0
