#!/usr/bin/env bash
# The host program as the README starts it, on its own loopback port:
#   1. it starts with a settings file (TCP on, event lines traced) and says
#      "ready";
#   2. SIPp sends OPTIONS over UDP and over TCP and gets 200 (the call
#      manager answers OPTIONS outside a dialog), and the host's log shows
#      the request arriving on that transport;
#   3. SIGTERM stops it with exit 0 and every live counter at zero;
#   4. a start on an address that is not the machine's fails at once with
#      a message naming the address and the cause, and a non-zero status.
#
#   run_host.sh <port> <build-dir> <work-dir>
set -uo pipefail

port=$1
build=$2
work=$3/host
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
address=127.0.0.1

fail() {
  echo "FAIL host: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/sipp_udp.out "$work"/sipp_tcp.out "$work"/logs/sip/sip.log; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
rm -rf "$work"
mkdir -p "$work"
cat >"$work/settings.conf" <<SETTINGS
# host program settings for the interop run
SIP_ADDRESS = $address
SIP_PORT = $port
SIP_ENABLE_TCP = 1
TRACE_FLAGS = 0x3
LOG_FOLDER = $work/logs
DATA_FOLDER = $work/data
SETTINGS

export SIP_HOST_NO_INSTALL=1 SIP_HOST_BUILD=$build
bash "$root/scripts/run-host.sh" --settings "$work/settings.conf" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
stop_host() { kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid"; }
trap stop_host EXIT

for _ in $(seq 1 200); do
  grep -q '^ready ' "$work/host.out" && break
  kill -0 "$host_pid" 2>/dev/null || fail "host program ended before it was ready"
  sleep 0.05
done
grep -q "^ready sip=sip:$address:$port transports=udp,tcp " "$work/host.out" || fail "host program not ready"

answered=0
for transport in udp tcp; do
  flag=u1
  [ "$transport" = tcp ] && flag=t1
  (cd "$work" && sipp "$address:$port" -sf "$here/host_options_uac.xml" -s "probe-$transport" -t "$flag" \
      -nostdin -i "$address" -p $((port + 1)) -m 1 -timeout 10s -timeout_error \
      -trace_err -error_file "$work/sipp_${transport}_errors.log") >"$work/sipp_$transport.out" 2>&1
  status=$?
  [ $status -eq 0 ] || fail "OPTIONS over $transport not answered with 200 (SIPp exited with $status)"
  answered=$((answered + 1))
  echo "host: OPTIONS over $transport answered with 200"
  grep -q "process SIP event SIP Message OPTIONS sip:probe-$transport@" "$work/logs/sip/sip.log" ||
    fail "the OPTIONS over $transport did not reach the service"
done

kill -TERM "$host_pid"
for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
wait "$host_pid"
status=$?
[ $status -eq 0 ] || fail "host program exited with $status after SIGTERM"
grep -q '^stopping on SIGTERM$' "$work/host.out" || fail "no stop line"
grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"
[ "$(stat -c %a "$work/data")" = 700 ] || fail "the data folder is not private"

# An address that is not the machine's.
bash "$root/scripts/run-host.sh" --settings "$work/settings.conf" --address 10.255.255.1 \
    >"$work/foreign.out" 2>"$work/foreign.err"
status=$?
[ $status -ne 0 ] || fail "a start on 10.255.255.1 exited with 0"
grep -q "cannot start the SIP service on sip:10.255.255.1:$port: initialisation failed (273)" "$work/foreign.err" ||
  fail "no clear message for the foreign address: $(cat "$work/foreign.err")"
grep -q '^ready' "$work/foreign.out" && fail "the foreign start said ready"
grep -q '^stopped live=0 ' "$work/foreign.out" || fail "the failed start left live objects"

echo "PASS host: ready, OPTIONS over udp and tcp answered with 200 ($answered of 2), SIGTERM exit 0 with live=0, foreign address refused with status $status"
