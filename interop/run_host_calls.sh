#!/usr/bin/env bash
# Incoming calls through the host program, each case a start of its own
# with its own configuration document (a direct gate whose first stream is
# its line), on loopback:
#   1. an INVITE that no account claims (the gate takes only known
#      senders) is refused with 404;
#   2. the host refuses every call (INCOMING_CALLS = refuse): 486, the
#      gate's declined answer;
#   3. the stream has no trunk: 500, the gate's error answer;
#   4. the host takes the call onto the stream's trunk (incoming-call
#      taken, trunk event 103) and it is left unanswered until SIPp cancels
#      it: 200 and 487, and the trunk reports the end (event 101).
# SIPp checks each final code and acknowledges it; every start ends on
# SIGTERM with exit 0 and every live counter at zero.
#
#   run_host_calls.sh <port> <build-dir> <work-dir>
set -uo pipefail

port=$1
build=$2
work=$3/host_calls
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
address=127.0.0.1
sipp_port=$((port + 1))
media_port=$((port + 2))

fail() {
  echo "FAIL host_calls: $*" >&2
  for f in "$work"/*/host.out "$work"/*/host.err "$work"/*/sipp.out "$work"/*/sipp.err; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
rm -rf "$work"
mkdir -p "$work"

host_pid=
stop_all() { [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid"; }
trap stop_all EXIT

# <case> <freegate> <trunks> <take|refuse>: the settings and the document.
write_case() {
  local dir=$work/$1
  mkdir -p "$dir"
  cat >"$dir/settings.conf" <<SETTINGS
SIP_ADDRESS = $address
SIP_PORT = $port
TRACE_FLAGS = 0x3
LOG_FOLDER = $dir/logs
DATA_FOLDER = $dir/data
CONFIG_FILE = $dir/config.xml
INCOMING_CALLS = $4
SETTINGS
  cat >"$dir/config.xml" <<CONFIG
<?xml version="1.0" encoding="UTF-8"?>
<ipconfig>
  <gate type="sip" guid="7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4d01">
    <property key="name" value="pbx"/>
    <property key="regtype" value="0"/>
    <property key="sipproxyaddress" value="192.0.2.20"/>
    <property key="freegate" value="$2"/>
    <stream type="sip" guid="7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4d02">
      <property key="name" value="pbx line"/>
      <property key="defaultcallerid" value="100"/>
      <property key="trunkcount" value="$3"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
  </gate>
</ipconfig>
CONFIG
  chmod 600 "$dir/config.xml"
}

start_host() {  # <case>
  local dir=$work/$1
  SIP_HOST_NO_INSTALL=1 SIP_HOST_BUILD=$build \
    bash "$root/scripts/run-host.sh" --settings "$dir/settings.conf" >"$dir/host.out" 2>"$dir/host.err" &
  host_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^ready ' "$dir/host.out" && return 0
    kill -0 "$host_pid" 2>/dev/null || fail "$1: host program ended before it was ready"
    sleep 0.05
  done
  fail "$1: host program not ready"
}

stop_host() {  # <case>
  local dir=$work/$1
  kill -TERM "$host_pid"
  for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$host_pid" 2>/dev/null && fail "$1: host program still running 10 s after SIGTERM"
  wait "$host_pid" || fail "$1: host program exited with $? after SIGTERM"
  host_pid=
  grep -q '^stopped live=0 ' "$dir/host.out" || fail "$1: live objects left: $(grep '^stopped' "$dir/host.out")"
}

run_sipp() {  # <case> <scenario file> <user>
  local dir=$work/$1
  (cd "$dir" && sipp "$address:$port" -sf "$2" -s "$3" -t u1 -nostdin -i "$address" -p "$sipp_port" \
      -mp "$media_port" -m 1 -timeout 15s -timeout_error -trace_msg -message_file "$dir/sipp.msg" \
      -trace_err -error_file "$dir/sipp.err") >"$dir/sipp.out" 2>&1
}

refusal() {  # <case> <freegate> <trunks> <take|refuse> <user> <code> <what>
  write_case "$1" "$2" "$3" "$4"
  sed "s/REFUSAL_CODE/$6/" "$here/host_refusal_uac.xml" >"$work/$1/scenario.xml"
  start_host "$1"
  run_sipp "$1" "$work/$1/scenario.xml" "$5" || fail "$1: $7 was not refused with $6 (SIPp exited with $?)"
  stop_host "$1"
  echo "host_calls: $7 refused with $6"
}

refusal unknown 0 1 take nobody 404 "an INVITE no account claims"
grep -q 'find account : not found' "$work/unknown/logs/sip/sip.log" || fail "unknown: the service found an account"

refusal declined 1 1 refuse 555 486 "a call the host refuses"
grep -q '^incoming-call .* result=refused ' "$work/declined/host.out" || fail "declined: the host was not asked"

refusal busy 1 0 take 555 500 "a call on a stream without a free trunk"
grep -q '^incoming-call .* result=taken ' "$work/busy/host.out" || fail "busy: the host did not take the call"

write_case taken 1 1 take
start_host taken
run_sipp taken "$here/host_call_cancel_uac.xml" 555 || fail "taken: the call was not cancelled with 200 and 487 (SIPp exited with $?)"
for _ in $(seq 1 100); do grep -q '^trunk-event .* event=101 ' "$work/taken/host.out" && break; sleep 0.05; done
grep -q '^incoming-call .* caller=sipp@127.0.0.1 callee=555@127.0.0.1 .* result=taken trunk=0' "$work/taken/host.out" ||
  fail "taken: no incoming-call line for the call"
grep -q '^trunk-event trunk=0 .* event=103 ' "$work/taken/host.out" || fail "taken: no incoming-call event on the trunk"
grep -q '^trunk-event trunk=0 .* event=101 ' "$work/taken/host.out" || fail "taken: no disconnected event on the trunk"
stop_host taken
echo "host_calls: a taken call rang on trunk 0 and its CANCEL ended it (200, 487, event 101)"

echo "PASS host_calls: 404, 486 and 500 refusals checked by SIPp and acknowledged, a taken call cancelled; every start ended with live=0"
