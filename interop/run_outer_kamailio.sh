#!/usr/bin/env bash
# The host program with an outer gate whose registrar is Kamailio on
# loopback (regsub_kamailio.cfg: registrar, auth, usrloc, foreground):
#   1. the outer account registers with digest (401, then 200) and the host
#      hears of the gain once; its binding shows in `kamcmd ul.dump`;
#   2. Kamailio stops: the account's refresh goes unanswered, the host hears
#      of the loss (408 "Request timeout") once;
#   3. Kamailio starts again: the next check registers at once and the host
#      hears of the gain; the binding is back in `kamcmd ul.dump`;
#   4. SIGTERM: the un-REGISTER takes the binding away, nothing is left live.
#
#   run_outer_kamailio.sh <port> <build-dir> <work-dir>
#     the host program on <port>, Kamailio on <port>+1.
set -uo pipefail

port=$1
build=$2
work=$3/outer_kamailio
here=$(cd "$(dirname "$0")" && pwd)
address=127.0.0.1
kamailio_port=$((port + 1))
password=kam-secret
stream=e0000000-0000-4000-8000-000000000001
# Kamailio's minimum is 40 s: the refresh comes 20 s before the 60 s run out.
expire=60

host_pid=
kamailio_pid=
ctl_dir=

fail() {
  echo "FAIL outer_kamailio: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/kamailio*.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 25 "$f" >&2; }
  done
  exit 1
}

stop_all() {
  [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid"
  [ -n "$kamailio_pid" ] && kill -0 "$kamailio_pid" 2>/dev/null && kill -KILL "$kamailio_pid"
  [ -n "$ctl_dir" ] && rm -rf "$ctl_dir"
}
trap stop_all EXIT

command -v kamailio >/dev/null || fail "kamailio not found (Debian package kamailio)"
command -v kamcmd >/dev/null || fail "kamcmd not found (Debian package kamailio)"
rm -rf "$work"
mkdir -p "$work"
# A socket path must stay short: it lives in a folder of its own in /tmp.
ctl_dir=$(mktemp -d /tmp/outer-kamailio.XXXXXX)
ctl="unix:$ctl_dir/ctl"

start_kamailio() {  # <output file>
  kamailio -f "$here/regsub_kamailio.cfg" -DD -E -l "udp:$address:$kamailio_port" -w "$work" \
    -A "CTL_SOCKET=\"$ctl\"" >"$1" 2>&1 &
  kamailio_pid=$!
  for _ in $(seq 1 100); do
    [ -S "$ctl_dir/ctl" ] && kamcmd -s "$ctl" core.version >/dev/null 2>&1 && return 0
    kill -0 "$kamailio_pid" 2>/dev/null || fail "kamailio ended at start"
    sleep 0.1
  done
  fail "kamailio did not start"
}

stop_kamailio() {
  kill -TERM "$kamailio_pid"
  for _ in $(seq 1 100); do kill -0 "$kamailio_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$kamailio_pid" 2>/dev/null && fail "kamailio still running 10 s after SIGTERM"
  wait "$kamailio_pid" 2>/dev/null
  kamailio_pid=
  rm -f "$ctl_dir/ctl"
}

wait_count() {  # <file> <pattern> <count> <seconds> <what>
  for _ in $(seq 1 $(($4 * 10))); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
  done
  fail "$5"
}

bound() { kamcmd -s "$ctl" ul.dump 2>&1 | grep -q "sip:outer1@"; }

cat >"$work/config.xml" <<CONFIG
<ipconfig>
<gate type="sip" guid="5d2b7c10-4e3a-4f21-9b6c-1a2b3c4d5e01">
<property key="name" value="local"/><property key="regtype" value="1"/>
</gate>
<gate type="sip" guid="44444444-5555-4666-8777-888888888888">
<property key="name" value="kamailio"/>
<property key="regtype" value="2"/>
<property key="address" value="$address"/>
<property key="sipproxyaddress" value="$address:$kamailio_port"/>
<property key="expire" value="$expire"/>
<stream type="sip" guid="$stream" trunks="1">
<property key="name" value="outer line"/>
<property key="username" value="outer1"/>
<property key="password" value="$password"/>
</stream>
</gate>
</ipconfig>
CONFIG
chmod 600 "$work/config.xml"
cat >"$work/settings.conf" <<SETTINGS
SIP_ADDRESS = $address
SIP_PORT = $port
TRACE_FLAGS = 0x3
LOG_FOLDER = $work/logs
DATA_FOLDER = $work/data
CONFIG_FILE = $work/config.xml
SETTINGS

start_kamailio "$work/kamailio.out"

# 1. The first check registers.
# The program as built: the interop tests run after the build, and a build
# step here would race the other runners' own.
"$build/platform/host/sip_host" --settings "$work/settings.conf" >"$work/host.out" 2>>"$work/host.err" &
host_pid=$!
wait_count "$work/host.out" '^ready ' 1 20 "host program not ready"
wait_count "$work/host.out" "^stream-detected stream=$stream " 1 10 "the outer account was not detected"
grep -q 'REGSUB-KAM challenge' "$work/kamailio.out" || fail "Kamailio did not challenge the REGISTER"
grep -q 'REGSUB-KAM saved' "$work/kamailio.out" || fail "Kamailio did not save the binding"
bound || fail "no binding of outer1 in ul.dump"
grep -q "$password" "$work/host.out" "$work/logs" -r && fail "the password in the host's lines or logs"
echo "outer_kamailio: registered with digest, binding in ul.dump"

# 2. Kamailio gone: the refresh goes unanswered and times out.
stop_kamailio
wait_count "$work/host.out" "^stream-lost stream=$stream code=408 reason=Request timeout " 1 90 \
  "the host heard of no loss"
[ "$(grep -c '^stream-lost ' "$work/host.out")" -eq 1 ] || fail "the loss was raised more than once"
[ "$(grep -c '^stream-detected ' "$work/host.out")" -eq 1 ] || fail "a refresh was raised as a gain"
echo "outer_kamailio: loss reported once"

# 3. Back again: registered at once.
start_kamailio "$work/kamailio2.out"
wait_count "$work/host.out" "^stream-detected stream=$stream " 2 30 "the host heard of no regain"
bound || fail "no binding of outer1 in ul.dump after the regain"
echo "outer_kamailio: regained"

# 4. The stop un-registers.
kill -TERM "$host_pid"
for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
wait "$host_pid" || fail "host program exited with $? after SIGTERM"
host_pid=
grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"
for _ in $(seq 1 30); do bound || break; sleep 0.1; done
bound && fail "the binding is still in ul.dump after the stop"
stop_kamailio
trap - EXIT
rm -rf "$ctl_dir"
echo "PASS outer_kamailio: registered with digest (binding in ul.dump), loss and regain reported once each, un-registered at the stop"
