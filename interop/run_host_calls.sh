#!/usr/bin/env bash
# Incoming calls through the host program, each case a start of its own
# with its own configuration document (a direct gate whose first stream is
# its line, unless said otherwise), on loopback:
#   1. an INVITE that no account claims (the gate takes only known
#      senders) is refused with 404;
#   2. the host refuses every call (INCOMING_CALLS = refuse): 486, the
#      gate's declined answer;
#   3. the stream has no trunk: 500, the gate's error answer;
#   4. a public gate's disabled stream, found by the product label and the
#      To host: 503, the gate's disabled answer;
#   5. the host takes the call onto the stream's trunk (incoming-call
#      taken, trunk event 103) and it is left unanswered until SIPp cancels
#      it: 200 and 487, and the trunk reports the end (event 101);
#   6. the built-in default document: SIPp registers as phone 102, and its
#      INVITE, whose Contact names 102, rings on 102's trunk and is
#      cancelled; the same INVITE with a Contact naming 101, which is not
#      registered from there, gets 404.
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
pc_port=$((port + 3))
pw102=calls-102-secret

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

# <case> <take|refuse> [document]: the settings (the built-in default
# document when none is given).
write_settings() {
  local dir=$work/$1
  mkdir -p "$dir"
  cat >"$dir/settings.conf" <<SETTINGS
SIP_ADDRESS = $address
SIP_PORT = $port
TRACE_FLAGS = 0x3
LOG_FOLDER = $dir/logs
DATA_FOLDER = $dir/data
INCOMING_CALLS = $2
PC_LISTENER_ADDRESS = $address
PC_LISTENER_PORT = $pc_port
PHONE_102_PASSWORD = $pw102
SETTINGS
  if [ -n "${3:-}" ]; then
    echo "CONFIG_FILE = $dir/config.xml" >>"$dir/settings.conf"
    printf '%s\n' "$3" >"$dir/config.xml"
    chmod 600 "$dir/config.xml"
  fi
}

# <case> <freegate> <trunks> <take|refuse>: a direct gate and its line.
write_case() {
  write_settings "$1" "$4" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<ipconfig>
  <gate type=\"sip\" guid=\"7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4d01\">
    <property key=\"name\" value=\"pbx\"/>
    <property key=\"regtype\" value=\"0\"/>
    <property key=\"sipproxyaddress\" value=\"192.0.2.20\"/>
    <property key=\"freegate\" value=\"$2\"/>
    <stream type=\"sip\" guid=\"7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4d02\">
      <property key=\"name\" value=\"pbx line\"/>
      <property key=\"defaultcallerid\" value=\"100\"/>
      <property key=\"trunkcount\" value=\"$3\"/>
      <codecs><codec id=\"0\" q=\"1\"/><codec id=\"8\" q=\"2\"/></codecs>
    </stream>
  </gate>
</ipconfig>"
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

run_sipp() {  # <case> <scenario file> <user> [caller] [name]
  local dir=$work/$1 name=${5:-sipp}
  (cd "$dir" && sipp "$address:$port" -sf "$2" -s "$3" -key caller "${4:-sipp}" -t u1 -nostdin -i "$address" \
      -p "$sipp_port" -mp "$media_port" -m 1 -timeout 15s -timeout_error -trace_msg -message_file "$dir/$name.msg" \
      -trace_err -error_file "$dir/$name.err") >"$dir/$name.out" 2>&1
}

# <case> <code> [to host] [header line]: the refusal scenario for that case.
refusal_scenario() {
  local to_host=${3:-$address:$port}
  if [ -n "${4:-}" ]; then
    sed -e "s/REFUSAL_CODE/$2/" -e "s/TO_HOST/$to_host/" -e "s/EXTRA_HEADERS/$4/" "$here/host_refusal_uac.xml"
  else
    sed -e "s/REFUSAL_CODE/$2/" -e "s/TO_HOST/$to_host/" -e "/EXTRA_HEADERS/d" "$here/host_refusal_uac.xml"
  fi >"$work/$1/refusal_$2.xml"
}

refusal() {  # <case> <freegate> <trunks> <take|refuse> <user> <code> <what>
  write_case "$1" "$2" "$3" "$4"
  refusal_scenario "$1" "$6"
  start_host "$1"
  run_sipp "$1" "$work/$1/refusal_$6.xml" "$5" || fail "$1: $7 was not refused with $6 (SIPp exited with $?)"
  stop_host "$1"
  echo "host_calls: $7 refused with $6"
}

refusal unknown 0 1 take nobody 404 "an INVITE no account claims"
grep -q 'find account : not found' "$work/unknown/logs/sip/sip.log" || fail "unknown: the service found an account"

refusal declined 1 1 refuse 555 486 "a call the host refuses"
grep -q '^incoming-call .* result=refused ' "$work/declined/host.out" || fail "declined: the host was not asked"

refusal busy 1 0 take 555 500 "a call on a stream without a free trunk"
grep -q '^incoming-call .* result=taken ' "$work/busy/host.out" || fail "busy: the host did not take the call"

write_settings disabled take "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<ipconfig>
  <gate type=\"sip\" guid=\"7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4d11\">
    <property key=\"name\" value=\"public\"/>
    <property key=\"regtype\" value=\"3\"/>
    <property key=\"address\" value=\"pub.example\"/>
    <stream type=\"sip\" guid=\"7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4d12\">
      <property key=\"name\" value=\"public line\"/>
      <property key=\"enabled\" value=\"0\"/>
      <property key=\"trunkcount\" value=\"1\"/>
    </stream>
  </gate>
</ipconfig>"
refusal_scenario disabled 503 pub.example "Quorva-Guid: 6b3c1f0e-51a2-4c7d-9e13-2a7f40d58861"
start_host disabled
run_sipp disabled "$work/disabled/refusal_503.xml" 555 ||
  fail "disabled: a call to a disabled public stream was not refused with 503 (SIPp exited with $?)"
stop_host disabled
grep -q 'streams disabled!' "$work/disabled/logs/sip/sip.log" || fail "disabled: the account did not refuse the call"
grep -q '^incoming-call ' "$work/disabled/host.out" && fail "disabled: the host was asked"
echo "host_calls: a call to a disabled public stream refused with 503"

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

# 6. Routed by the Contact of a registered phone.
write_settings routed take
refusal_scenario routed 404
start_host routed
(cd "$work/routed" && sipp "$address:$port" -sf "$here/host_register_uac.xml" -s 102 -au 102 -ap "$pw102" -t u1 \
    -nostdin -i "$address" -p "$sipp_port" -m 1 -timeout 15s -timeout_error -trace_err \
    -error_file "$work/routed/register.err") >"$work/routed/register.out" 2>&1 || fail "routed: 102 did not register"
run_sipp routed "$here/host_call_cancel_uac.xml" 555 102 call ||
  fail "routed: the call from 102 was not cancelled with 200 and 487 (SIPp exited with $?)"
for _ in $(seq 1 100); do grep -q '^trunk-event .* event=101 ' "$work/routed/host.out" && break; sleep 0.05; done
grep -q '^incoming-call stream=a0000000-0000-4000-8000-000000000102 caller=102@127.0.0.1 .* result=taken' \
  "$work/routed/host.out" || fail "routed: the call was not offered on 102's stream"
grep -q '^trunk-event .* event=101 ' "$work/routed/host.out" || fail "routed: no disconnected event on 102's trunk"
run_sipp routed "$work/routed/refusal_404.xml" 555 101 other ||
  fail "routed: a Contact naming 101 from 102's address was not refused with 404 (SIPp exited with $?)"
[ "$(grep -c '^incoming-call ' "$work/routed/host.out")" = 1 ] || fail "routed: the host was asked about the 101 call"
stop_host routed
echo "host_calls: a registered phone's INVITE is routed by its Contact to its stream (102); one naming 101 gets 404"

echo "PASS host_calls: 404, 486, 500 and 503 refusals checked by SIPp and acknowledged, taken calls cancelled, routing by Contact; every start ended with live=0"
