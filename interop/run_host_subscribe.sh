#!/usr/bin/env bash
# A subscriber through the host program: SIPp registers as phone 102, then
# from the same address subscribes with digest to 101's presence (the local
# gate gives a phone's requests to its own stream, 102's): the host's event
# line shows the record (kind 0, the event package, the interval), the
# host's NOTIFY reaches SIPp and SIPp's 200 for it reaches the host (kind 3),
# and the un-SUBSCRIBE reaches the host (kind 0, interval 0).
#
#   run_host_subscribe.sh <port> <build-dir> <work-dir>
#     the host program on <port>, SIPp on <port>+1.
set -uo pipefail

port=$1
build=$2
work=$3/host_subscribe
here=$(cd "$(dirname "$0")" && pwd)
address=127.0.0.1
sipp_port=$((port + 1))
pw102=host-102-secret
phone=a0000000-0000-4000-8000-000000000102
host_pid=

fail() {
  echo "FAIL host_subscribe: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/sipp_*.out "$work"/sipp_*.err; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 25 "$f" >&2; }
  done
  exit 1
}
trap '[ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid"' EXIT

command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
rm -rf "$work"
mkdir -p "$work"
cat >"$work/settings.conf" <<SETTINGS
SIP_ADDRESS = $address
SIP_PORT = $port
TRACE_FLAGS = 0x3
LOG_FOLDER = $work/logs
DATA_FOLDER = $work/data
PHONE_101_PASSWORD = host-101-secret
PHONE_102_PASSWORD = $pw102
SETTINGS

# The program as built: the interop tests run after the build, and a build
# step here would race the other runners' own.
"$build/platform/host/sip_host" --settings "$work/settings.conf" >"$work/host.out" 2>>"$work/host.err" &
host_pid=$!
for _ in $(seq 1 200); do
  grep -q '^ready ' "$work/host.out" && break
  kill -0 "$host_pid" 2>/dev/null || fail "host program ended before it was ready"
  sleep 0.05
done
grep -q '^ready ' "$work/host.out" || fail "host program not ready"

sipp_run() {  # <scenario> <name>
  (cd "$work" && sipp "$address:$port" -sf "$here/$1" -s 102 -au 102 -ap "$pw102" -t u1 -nostdin \
      -i "$address" -p "$sipp_port" -m 1 -timeout 15s -timeout_error -trace_msg -message_file "$work/sipp_$2.msg" \
      -trace_err -error_file "$work/sipp_$2.err") >"$work/sipp_$2.out" 2>&1
}
sipp_run host_register_uac.xml register || fail "SIPp did not register as 102"
sipp_run host_subscribe_uac.xml subscribe || fail "the SIPp subscriber failed"

line() { grep -q -- "$1" "$work/host.out" || fail "$2"; }
sub="^stream-subscribe stream=$phone"
line "$sub kind=0 call-id=[^ ]* event=presence .* expires=60 status=200 .* accepted=1$" \
  "the host's event line does not show the SUBSCRIBE's record"
line "^notify-sent stream=$phone call-id=[^ ]* result=0$" "the host's NOTIFY was not sent"
line "$sub kind=3 .* status=200 reason=OK " "the NOTIFY's 200 did not reach the host"
line "$sub kind=0 .* expires=0 " "the un-SUBSCRIBE did not reach the host"

kill -TERM "$host_pid"
for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
wait "$host_pid" || fail "host program exited with $? after SIGTERM"
host_pid=
grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"
trap - EXIT
echo "PASS host_subscribe: SUBSCRIBE with digest shown to the host, the host's NOTIFY answered by SIPp and its 200 shown, the un-SUBSCRIBE shown, nothing live at the stop"
