#!/usr/bin/env bash
# The host program from its built-in default configuration, on its own
# loopback ports:
#   1. the first start writes <data>/config.xml (mode 0600) with phones 101
#      and 102, whose passwords come from the settings file;
#   2. baresip registers as 101 with digest and stays registered across its
#      refresh;
#   3. SIPp registers as 102 over TCP;
#   4. a REGISTER for a user the configuration does not hold is dropped by
#      the stack's filter, unanswered, and the host hears of it;
#   5. the file is edited to add 103 and a public gate, and the program gets
#      SIGHUP: it sends two updates, 103 registers, the public-channel
#      listener takes connections, and 101 is still registered;
#   6. SIGUSR1 lists the live settings with the passwords as ***; SIGUSR2
#      changes one (102's display of the g711 packet size);
#   7. after a restart the stored registrations are back: a query for 103
#      (registered over UDP; 102's TCP binding ended with its connection)
#      answers with its binding.
#
#   run_host_config.sh <port> <build-dir> <work-dir>
set -uo pipefail

port=$1
build=$2
work=$3/host_config
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
address=127.0.0.1
baresip_port=$((port + 1))
sipp_port=$((port + 5))
pc_port=$((port + 8))
pw101=host-101-secret
pw102=host-102-secret
pw103=host-103-secret
# baresip refreshes at 9/10 of the interval granted: 34.2 s.
interval=38

fail() {
  echo "FAIL host_config: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/host2.out "$work"/baresip.txt "$work"/sipp_*.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
command -v baresip >/dev/null || fail "baresip not found (Debian package baresip-core)"
modules=/usr/lib/baresip/modules
[ -f "$modules/account.so" ] || fail "no $modules/account.so"
rm -rf "$work"
mkdir -p "$work/baresip"
cat >"$work/settings.conf" <<SETTINGS
SIP_ADDRESS = $address
SIP_PORT = $port
SIP_ENABLE_TCP = 1
TRACE_FLAGS = 0x3
LOG_FOLDER = $work/logs
DATA_FOLDER = $work/data
PHONE_101_PASSWORD = $pw101
PHONE_102_PASSWORD = $pw102
PC_LISTENER_ADDRESS = $address
PC_LISTENER_PORT = $pc_port
SETTINGS

host_pid=
baresip_pid=
stop_all() {
  [ -n "$baresip_pid" ] && kill -0 "$baresip_pid" 2>/dev/null && kill -KILL "$baresip_pid"
  [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid"
}
trap stop_all EXIT

start_host() {  # <output file>
  SIP_HOST_NO_INSTALL=1 SIP_HOST_BUILD=$build \
    bash "$root/scripts/run-host.sh" --settings "$work/settings.conf" >"$1" 2>>"$work/host.err" &
  host_pid=$!
  for _ in $(seq 1 200); do
    grep -q '^ready ' "$1" && return 0
    kill -0 "$host_pid" 2>/dev/null || fail "host program ended before it was ready"
    sleep 0.05
  done
  fail "host program not ready"
}

stop_host() {  # <output file>
  kill -TERM "$host_pid"
  for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
  wait "$host_pid" || fail "host program exited with $? after SIGTERM"
  host_pid=
  grep -q '^stopped live=0 ' "$1" || fail "live objects left: $(grep '^stopped' "$1")"
}

wait_line() {  # <file> <pattern> <what>
  for _ in $(seq 1 100); do
    grep -q "$2" "$1" && return 0
    sleep 0.05
  done
  fail "$3"
}

sipp_register() {  # <scenario> <user> <password> <u1|t1> <name>
  (cd "$work" && sipp "$address:$port" -sf "$here/$1" -s "$2" -au "$2" -ap "$3" -t "$4" -nostdin \
      -i "$address" -p "$sipp_port" -m 1 -timeout 15s -timeout_error -trace_msg -message_file "$work/sipp_$5.msg" \
      -trace_err -error_file "$work/sipp_$5.err") >"$work/sipp_$5.out" 2>&1
}

# 1. The default, written once.
start_host "$work/host.out"
config=$work/data/config.xml
[ -f "$config" ] || fail "no default configuration written"
[ "$(stat -c %a "$config")" = 600 ] || fail "the configuration is not private"
grep -q '^phones 101 password=' "$work/host.out" && fail "passwords from the settings were printed"
grep -q "value=\"$pw101\"" "$config" || fail "the default does not hold 101's password from the settings"

# 2. baresip as 101.
cat >"$work/baresip/config" <<EOF
poll_method		epoll
sip_listen		$address:$baresip_port
module_path		$modules
module_app		account.so
EOF
echo "<sip:101@$address:$port;transport=udp>;auth_pass=$pw101;regint=$interval" >"$work/baresip/accounts"
baresip -f "$work/baresip" -s -t 90 </dev/null >"$work/baresip.out" 2>&1 &
baresip_pid=$!
oks() {
  sed 's/\x1b\[[0-9;]*m//g' "$work/baresip.out" | tr -d '\r' >"$work/baresip.txt"
  awk '/^SIP\/2\.0 / { status = $2 } /^CSeq: [0-9]+ REGISTER/ && status == "200" { n++ } /^$/ { status = "" }
       END { print n + 0 }' "$work/baresip.txt"
}
for _ in $(seq 1 100); do [ "$(oks)" -ge 1 ] && break; sleep 0.1; done
[ "$(oks)" -ge 1 ] || fail "baresip did not register as 101"
echo "host_config: baresip registered as 101"

# 3. SIPp as 102 over TCP.
sipp_register host_register_uac.xml 102 "$pw102" t1 reg102 || fail "SIPp did not register as 102 over TCP"
echo "host_config: SIPp registered as 102 over TCP"

# 4. A user the configuration does not hold.
# SIPp counts the call failed once its wait runs out, which is the outcome
# looked for here.
sipp_register host_register_unknown_uac.xml 199 x u1 unknown
grep -q "receive timeout" "$work/sipp_unknown.err" || fail "SIPp did not wait out an answer for 199"
grep -q '^SIP/2.0 ' "$work/sipp_unknown.msg" && fail "the REGISTER for 199 was answered: $(grep '^SIP/2.0 ' "$work/sipp_unknown.msg")"
wait_line "$work/host.out" "^transport-error .*to-user=199 " "the host heard nothing of the REGISTER for 199"
echo "host_config: REGISTER for 199 dropped unanswered, host told"

# 5. 103 added to the file, SIGHUP.
sed -i "s|</gate>|<stream type=\"sip\" guid=\"a0000000-0000-4000-8000-000000000103\"><property key=\"name\" value=\"phone 103\"/><property key=\"regtype\" value=\"1\"/><property key=\"username\" value=\"103\"/><property key=\"password\" value=\"$pw103\"/></stream></gate>|" "$config"
sed -i 's|</ipconfig>|<gate type="sip" guid="33333333-4444-4555-8666-777777777777"><property key="name" value="public"/><property key="regtype" value="3"/></gate></ipconfig>|' "$config"
pc_connects() { (exec 3<>"/dev/tcp/$address/$pc_port") 2>/dev/null; }
pc_connects && fail "the public-channel listener runs before a public gate is configured"
kill -HUP "$host_pid"
wait_line "$work/host.out" '^config-updated operations=2$' "not two updates after SIGHUP"
sipp_register host_register_uac.xml 103 "$pw103" u1 reg103 || fail "103 did not register after SIGHUP"
pc_connects || fail "the public gate did not start the public-channel listener"
echo "host_config: 103 registered and the public-channel listener takes connections after SIGHUP"

# 6. The live settings.
kill -USR1 "$host_pid"
wait_line "$work/host.out" '^settings listed$' "no listing after SIGUSR1"
grep -q "^setting sip/g:.*/p:password = \*\*\*$" "$work/host.out" || fail "no password shown as ***"
grep -q -e "$pw101" -e "$pw102" -e "$pw103" "$work/host.out" && fail "a password listed in clear"
grep -r -q -e "$pw101" -e "$pw102" -e "$pw103" "$work/logs" && fail "a password in the logs"
key=$(sed -n 's/^setting \(sip\/g:[^ ]*s:a0000000-0000-4000-8000-000000000102\/p:g711-size\) = 1$/\1/p' "$work/host.out")
[ -n "$key" ] || fail "no g711-size setting of 102 listed"
echo "$key = 0" >"$work/data/settings.changes"
kill -USR2 "$host_pid"
wait_line "$work/host.out" "^setting-changed $key = 0$" "the change was not applied"
[ -f "$work/data/settings.changes" ] && fail "the changes file was not taken"

# 101 still registered across its refresh, which comes after the others.
for _ in $(seq 1 500); do [ "$(oks)" -ge 2 ] && break; kill -0 "$baresip_pid" 2>/dev/null || break; sleep 0.1; done
[ "$(oks)" -ge 2 ] || fail "baresip's refresh as 101 got no 200"
grep -q '^reg: ' "$work/baresip.txt" && fail "baresip reports a failed registration: $(grep '^reg: ' "$work/baresip.txt")"
echo "host_config: 101 refreshed"
kill -TERM "$baresip_pid"
for _ in $(seq 1 50); do kill -0 "$baresip_pid" 2>/dev/null || break; sleep 0.1; done
baresip_pid=

# 7. A restart brings the stored registrations back.
stop_host "$work/host.out"
grep -q '^stopped live=0 registrations=[1-9]' "$work/host.out" || fail "no registrations stored"
start_host "$work/host2.out"
grep -q '^config-default' "$work/host2.out" && fail "the default was written again"
sipp_register host_register_query_uac.xml 103 "$pw103" u1 query103 || fail "no binding of 103 after the restart"
stop_host "$work/host2.out"
trap - EXIT
echo "PASS host_config: default written, 101 (baresip) and 102 (SIPp, TCP) registered, 199 dropped, SIGHUP added 103 and a public gate, settings listed and changed, 103's binding back after a restart"
