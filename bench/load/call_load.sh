#!/usr/bin/env bash
# Calls per second, signalling only (SDP offered and answered, no RTP), in
# one run through three paths between the same two SIPp instances: a caller
# fleet (call_uac.xml: INVITE, 200, ACK, a short hold, BYE) and one callee
# (call_uas.xml):
#   ours      the host program (scripts/run-host.sh) with CALL_ROUTING =
#             local: the callers register as phone 101, the callee as 102,
#             and each call to 102 is placed by the host to the callee and
#             joined (two dialogs a call);
#   kamailio  Kamailio (call_kamailio.cfg next to this script: foreground,
#             its own loopback port, 8 children, tm and rr) as a stateful
#             record-routing proxy relaying each INVITE to the callee;
#   direct    the callers call the callee directly: what one SIPp pair can
#             offer at most.
#
# For each it searches the highest offered rate held for the step time with
# no failed call and retransmissions under 1 % of the caller's requests,
# and gives the CPU and memory of the server (for direct, of the callee) at
# that rate. Every step runs its own server and callee. Ours must stop
# cleanly on SIGTERM (exit 0, "stopped live=0 ..."); Kamailio must end on
# SIGTERM with all its processes.
#
#   call_load.sh [options] <build-dir>
#     --smoke            one 5 s step at 20/s through each; fails when one
#                        does not hold or a server does not stop cleanly
#     --only WHICH       ours, kamailio or direct (default all three)
#     --seconds N        step time (default 30)
#     --start R          first rate of the search (default 100)
#     --max R            highest rate tried (default 20000)
#     --hold MS          time between ACK and BYE (default 200)
#     --trunks N         trunks of each phone's stream in ours (default 1024, the most an account takes)
#     --per-client R     calls per second one caller SIPp offers (default 1000)
#     --max-clients N    caller SIPp clients at most (default 8)
#     --port P           ours on P (its public-channel listener P+1),
#                        Kamailio on P+2, the callee on P+10, callers from
#                        P+50, their (unused) media ports P+70 and P+72
#                        on 127.0.<client>.38 (default 27000)
#     --cpus LIST        run each server on these cores only (taskset -c
#                        LIST), so all get the same share of a busy machine
#     --work DIR         output folder (default <build-dir>/bench-load/call)
#     --keep             keep the servers' logs and output of every step
#
# Exit status: 0 when every step's server stopped cleanly (and, with
# --smoke, held its rate); 1 otherwise.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

smoke=0 only='' seconds=30 start=100 max=20000 hold=200 trunks=1024 per_client=1000 max_clients=8 port=27000
work='' keep=0 build='' cpus=''
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --only) only=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --start) start=$2; shift ;;
    --max) max=$2; shift ;;
    --hold) hold=$2; shift ;;
    --trunks) trunks=$2; shift ;;
    --per-client) per_client=$2; shift ;;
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
[ -n "$build" ] || die "usage: call_load.sh [options] <build-dir>"
build=$(cd "$build" && pwd) || die "no build folder"
case $only in "" | ours | kamailio | direct) ;; *) die "--only takes ours, kamailio or direct" ;; esac
targets=()
[ -n "$only" ] && [ "$only" != ours ] || targets+=(ours)
[ -n "$only" ] && [ "$only" != kamailio ] || targets+=(kamailio)
[ -n "$only" ] && [ "$only" != direct ] || targets+=(direct)
[ "$max_clients" -le 20 ] || die "--max-clients is at most 20 (the callers' ports)"
if [ -z "$only" ] || [ "$only" = ours ]; then
  [ -x "$build/platform/host/sip_host" ] || die "$build/platform/host/sip_host not built (target sip_host)"
fi
if [ -z "$only" ] || [ "$only" = kamailio ]; then
  command -v kamailio >/dev/null || die "kamailio not found (Debian package kamailio)"
fi
need_sipp
pin=()
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || die "taskset not found (Debian package util-linux)"
  pin=(taskset -c "$cpus")
fi
[ -n "$work" ] || work=$build/bench-load/call
[ "$smoke" = 0 ] || seconds=5
pc_port=$((port + 1))
kamailio_port=$((port + 2))
callee_port=$((port + 10))
callee_media=$((port + 12))
client_port=$((port + 50))
client_media=$((port + 70))
pw101=load-101-secret
pw102=load-102-secret
mkdir -p "$work"
work=$(cd "$work" && pwd)

unclean=0
declare -A figures

# ---- ours
write_host_files() {
  local dir=$1 number
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<ipconfig>'
    echo '  <gate type="sip" guid="5d2b7c10-4e3a-4f21-9b6c-1a2b3c4d5e38">'
    echo '    <property key="name" value="local"/>'
    echo '    <property key="regtype" value="1"/>'
    for number in 101 102; do
      local password=$pw101
      [ "$number" = 102 ] && password=$pw102
      cat <<STREAM
    <stream type="sip" guid="b0000000-0000-4000-8000-000000038$number">
      <property key="name" value="phone $number"/>
      <property key="regtype" value="1"/>
      <property key="enabled" value="1"/>
      <property key="username" value="$number"/>
      <property key="password" value="$password"/>
      <property key="trunkcount" value="$trunks"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
STREAM
    done
    echo '  </gate>'
    echo '</ipconfig>'
  } >"$dir/config.xml"
  chmod 600 "$dir/config.xml"
  cat >"$dir/settings.conf" <<SETTINGS
SIP_ADDRESS = 127.0.0.1
SIP_PORT = $port
TRACE_FLAGS = 0
LOG_FOLDER = $dir/logs
DATA_FOLDER = $dir/data
CONFIG_FILE = $dir/config.xml
PC_LISTENER_ADDRESS = 127.0.0.1
PC_LISTENER_PORT = $pc_port
CALL_ROUTING = local
SETTINGS
}

# register <dir> <user> <password> <port> <name>: one REGISTER with digest
# from that port.
register() {
  (cd "$1" && sipp "127.0.0.1:$port" -sf "$root/interop/host_register_uac.xml" -s "$2" -au "$2" -ap "$3" -t u1 \
    -nostdin -i 127.0.0.1 -p "$4" -mp "$callee_media" -m 1 -timeout 15s -timeout_error -trace_err \
    -error_file "$1/$5.err") >"$1/$5.out" 2>&1
}

start_ours() {
  local dir=$1
  write_host_files "$dir"
  SIP_HOST_NO_INSTALL=1 SIP_HOST_BUILD=$build \
    "${pin[@]}" bash "$root/scripts/run-host.sh" --settings "$dir/settings.conf" >"$dir/server.out" 2>"$dir/server.err" &
  SERVER_PIDS=($!)
  if ! wait_for_line "$dir/server.out" '^ready ' "${SERVER_PIDS[0]}" 120; then
    note "the host program did not start:"; tail -n 5 "$dir/server.err" >&2
    stop_process "${SERVER_PIDS[0]}" 5
    exit 1
  fi
}

# Registers the callee as 102 and every caller's port as 101.
register_phones() {
  local dir=$1 clients=$2 k
  register "$dir" 102 "$pw102" "$callee_port" register-102 || die "the callee did not register (see $dir/register-102.out)"
  for ((k = 0; k < clients; ++k)); do
    register "$dir" 101 "$pw101" $((client_port + k)) "register-101-$k" ||
      die "caller $k did not register (see $dir/register-101-$k.out)"
  done
}

stop_ours() {
  local dir=$1 summary
  stop_process "${SERVER_PIDS[0]}" 60
  summary=$(grep '^stopped ' "$dir/server.out")
  SHUTDOWN=clean
  if [ "$STOP_STATUS" != 0 ]; then
    SHUTDOWN="exit status $STOP_STATUS"
  elif [ -z "$summary" ]; then
    SHUTDOWN="no stopped line"
  elif ! grep -q '^stopped live=0 ' <<<"$summary"; then
    SHUTDOWN="live objects left: $summary"
  fi
  { grep '^stopped ' "$dir/server.out"; cat "$dir/server.err"; } >"$dir/server.summary"
  [ "$keep" = 1 ] || rm -rf "$dir/server.out" "$dir/logs" "$dir/data"
}

# ---- Kamailio
start_kamailio() {
  local dir=$1 waited=0
  "${pin[@]}" kamailio -f "$here/call_kamailio.cfg" -DD -E -m 1024 -l "udp:127.0.0.1:$kamailio_port" -w "$dir" \
    -A "CALLEE=\"sip:127.0.0.1:$callee_port\"" >"$dir/server.out" 2>&1 &
  SERVER_PIDS=($!)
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

# ---- the callee
start_callee() {
  local dir=$1
  (cd "$dir" && exec sipp -sf "$here/call_uas.xml" -s 102 -t u1 -nostdin -i 127.0.0.1 -p "$callee_port" \
    -mp "$callee_media" -max_recv_loops 10000 -trace_stat -fd 1 -stf callee.csv -trace_err -error_file callee-errors.log) \
    >"$dir/callee.out" 2>&1 &
  CALLEE_PID=$!
  local waited=0
  until ss -Hlun "sport = :$callee_port" 2>/dev/null | grep -q .; do
    kill -0 "$CALLEE_PID" 2>/dev/null || { tail -n 5 "$dir/callee.out" >&2; die "the callee SIPp ended at start"; }
    sleep 0.05
    waited=$((waited + 1))
    [ "$waited" -lt 200 ] || die "the callee SIPp did not start"
  done
}

stop_callee() {
  stop_process "$CALLEE_PID" 10
}

# step_call <target> <rate>: one step; 0 when the rate was held.
step_call() {
  local target=$1 rate=$2
  local dir=$work/$target-$rate clients cpu0 cpu1 t0 t1 hwm=0 pss server_port
  rm -rf "$dir"
  mkdir -p "$dir"
  clients=$(clients_for "$rate" "$per_client" "$max_clients")
  SERVER_PIDS=()
  case $target in
    ours) server_port=$port; start_ours "$dir" ;;
    kamailio) server_port=$kamailio_port; start_kamailio "$dir" ;;
    direct) server_port=$callee_port ;;
  esac
  [ "$target" = ours ] && register_phones "$dir" "$clients"
  start_callee "$dir"
  local measured=("${SERVER_PIDS[@]}")
  [ "$target" = direct ] && measured=("$CALLEE_PID")
  cpu0=$(cpu_ticks "${measured[@]}")
  t0=$(date +%s.%N)
  # SIPp binds its media ports (unused here) at start: each client on a
  # loopback address of its own. Its concurrent calls: its rate times the
  # hold and the set-up.
  run_fleet "$dir" "$rate" "$clients" "$client_port" "127.0.0.1:$server_port" "$seconds" \
    -sf "$here/call_uac.xml" -s 102 -key caller 101 -t u1 -d "$hold" -mi "127.0.%k.38" -mp "$client_media" \
    -l $((rate * (hold + 2000) / 1000 + 100))
  t1=$(date +%s.%N)
  cpu1=$(cpu_ticks "${measured[@]}")
  local pid value
  for pid in "${measured[@]}"; do
    value=$(peak_rss_kb "$pid")
    [ "$value" -le "$hwm" ] || hwm=$value
  done
  pss=$(pss_kb "${measured[@]}")
  # The caller's INVITE and BYE may be retransmitted.
  judge_fleet 2 "$seconds"
  stop_callee
  SHUTDOWN=clean
  [ "$target" = direct ] || "stop_$target" "$dir"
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

step_ours() { step_call ours "$1"; }
step_kamailio() { step_call kamailio "$1"; }
step_direct() { step_call direct "$1"; }

echo "calls, signalling only, UDP, hold $hold ms ($(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), steps of $seconds s${cpus:+, servers on cores $cpus})"
failed=0
declare -A best
for target in "${targets[@]}"; do
  if [ "$smoke" = 1 ]; then
    "step_$target" 20 || failed=1
    best[$target]=20
  else
    rate_search "step_$target" "$start" "$max"
    best[$target]=$BEST_RATE
  fi
done

echo
echo "highest call rate held $seconds s (0 failed, retransmissions under 1 %):"
printf '  %-26s %10s %8s %13s %18s %10s\n' path "calls/s" "cpu %" "cpu us/call" "peak RSS MB (max)" "PSS MB"
for target in "${targets[@]}"; do
  rate=${best[$target]}
  case $target in
    ours) name="sip_host (2 dialogs/call)" ;;
    kamailio) name="kamailio tm+rr (8 ch.)" ;;
    direct) name="SIPp to SIPp (callee)" ;;
  esac
  if [ "$rate" = 0 ] || [ -z "${figures[$target:$rate]:-}" ]; then
    printf '  %-26s %10s\n' "$name" "none"
    continue
  fi
  read -r cpu per hwm pss <<<"${figures[$target:$rate]}"
  printf '  %-26s %10d %8s %13s %18s %10s\n' "$name" "$rate" "$cpu" "$per" "$hwm" "$pss"
done
[ "$unclean" = 0 ] || { note "a server did not stop cleanly (see above)"; exit 1; }
[ "$failed" = 0 ] || { note "a smoke step did not hold its rate"; exit 1; }
exit 0
