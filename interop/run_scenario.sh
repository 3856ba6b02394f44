#!/usr/bin/env bash
# Runs one interop scenario: starts sip_interop_server on 127.0.0.1:<port>,
# runs SIPp against it and checks the outcome (SIPp's exit status, what the
# server counted and logged). Output goes to <work-dir>/<scenario>/.
#
#   run_scenario.sh <scenario> <port> <server-transports> <server-binary> <work-dir>
set -uo pipefail

scenario=$1
port=$2
transports=$3
server=$4
work=$5/$scenario
here=$(cd "$(dirname "$0")" && pwd)
address=127.0.0.1
client_port=$((port + 1))

fail() {
  echo "FAIL $scenario: $*" >&2
  for f in "$work"/server.out "$work"/sipp.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
rm -rf "$work"
mkdir -p "$work/logs"

trace=0
[ "$scenario" = invite_large_udp ] && trace=0x20  # the packet log shows the datagram size
"$server" "$address" "$port" "$transports" "$work/logs" "$trace" >"$work/server.out" 2>&1 &
server_pid=$!

stop_server() {
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  fi
}
trap stop_server EXIT

for _ in $(seq 1 100); do
  grep -q '^ready$' "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || fail "server ended before it listened"
  sleep 0.05
done
grep -q '^ready$' "$work/server.out" || fail "server not ready"

sipp_common=(-nostdin -i "$address" -p "$client_port" -timeout 60s -timeout_error
             -trace_err -error_file "$work/sipp_errors.log" -trace_stat -stf "$work/sipp_stat.csv")
case "$scenario" in
  options_udp)      sipp_args=(-sf "$here/options_uac.xml" -t u1 -m 20 -r 50 -d 0) ;;
  options_tcp)      sipp_args=(-sf "$here/options_uac.xml" -t t1 -m 20 -r 50 -d 0) ;;
  options_tcp_many) sipp_args=(-sf "$here/options_uac.xml" -t tn -m 100 -l 100 -r 200 -d 3000 -max_socket 200) ;;
  invite_large_udp) sipp_args=(-sf "$here/invite_large_uac.xml" -t u1 -m 5 -r 10) ;;
  options_rate_udp) sipp_args=(-sf "$here/options_uac.xml" -t u1 -m 15000 -r 3000 -l 3000 -d 0) ;;
  *) fail "unknown scenario" ;;
esac

(cd "$work" && sipp "$address:$port" "${sipp_common[@]}" "${sipp_args[@]}") >"$work/sipp.out" 2>&1
sipp_status=$?
[ "$sipp_status" -eq 0 ] || fail "sipp exited with $sipp_status (some call failed)"

case "$scenario" in
  options_tcp_many)
    grep -q '^readers 2$' "$work/server.out" || fail "the connections never needed a second reader"
    # The second reader goes at the first upkeep after the connections closed.
    for _ in $(seq 1 50); do
      [ "$(grep '^readers ' "$work/server.out" | tail -n 1)" = "readers 1" ] && break
      sleep 0.1
    done
    [ "$(grep '^readers ' "$work/server.out" | tail -n 1)" = "readers 1" ] || fail "the emptied reader was not reaped"
    ;;
  invite_large_udp)
    size=$(grep -o 'UDP [0-9]* Bytes FROM' "$work/logs/trn.log" | awk '{print $2}' | sort -n | tail -n 1)
    [ -n "$size" ] && [ "$size" -gt 2048 ] || fail "no datagram above 2048 bytes was received (largest: ${size:-none})"
    ;;
esac

stop_server
trap - EXIT
wait "$server_pid"
server_status=$?
[ "$server_status" -eq 0 ] || fail "server exited with $server_status"
summary=$(grep '^stopped ' "$work/server.out") || fail "server left no summary"
case "$scenario" in
  options_udp | options_tcp) expected=20 ;;
  options_tcp_many) expected=100 ;;
  invite_large_udp) expected=10 ;;  # INVITE and BYE of each call
  options_rate_udp) expected=15000 ;;
esac
requests=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$summary")
failures=$(sed -n 's/.*send-failures=\([0-9]*\).*/\1/p' <<<"$summary")
# UDP retransmissions may add requests; none may be missing or unanswered.
[ "$requests" -ge "$expected" ] || fail "server answered $requests requests, expected $expected"
[ "$failures" -eq 0 ] || fail "server failed to send $failures answers"
echo "PASS $scenario: $summary"
