#!/usr/bin/env bash
# A local phone's call out through the host program's outer account:
# Kamailio on loopback (host_outer_kamailio.cfg: registrar, usrloc, auth
# with proxy authentication, tm, rr; foreground) is the outer gate's
# registrar and proxy; the outer account registers there with digest, and
# SIPp registers as user 201. baresip registers at the host as 101 and
# calls 201: the number is no local account, so the host places the call on
# the outer account's trunk (OUTER_ROUTE); Kamailio challenges the INVITE
# with 407, the host answers the challenge, Kamailio relays the call to
# SIPp, which answers and echoes the audio (-rtp_echo): baresip's recording
# holds its own sine. 101 hangs up, the host's BYE reaches SIPp through
# Kamailio, and the host stops with nothing live.
#
# Ports (ports.md): the host's SIP on <port>, Kamailio <port>+1, baresip
# SIP <port>+2 (TLS +3), RTP <port>+4 and +5, command interface <port>+6;
# SIPp's media <port>+7 (video +9), SIP <port>+8.
#
#   run_host_outer_call.sh <port> <build-dir> <work-dir>
set -uo pipefail

port=$1
build=$2
work=$3/host_outer_call
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
address=127.0.0.1
kamailio_port=$((port + 1))
phone_port=$((port + 2))
rtp_port=$((port + 4))
ctrl_port=$((port + 6))
callee_media=$((port + 7))
callee_port=$((port + 8))
kam_password=kam-secret
phone_password=outer-101-secret
outer_stream=e0000000-0000-4000-8000-000000000201
frequency=700

host_pid=
kamailio_pid=
phone_pid=
reader_pid=
callee_pid=
ctl_dir=

fail() {
  echo "FAIL host_outer_call: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/kamailio.out "$work"/phone/out.txt "$work"/callee.out \
    "$work"/callee.msg; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 25 "$f" >&2; }
  done
  exit 1
}

stop_all() {
  [ -n "$reader_pid" ] && kill "$reader_pid" 2>/dev/null
  for pid in "$callee_pid" "$phone_pid" "$host_pid" "$kamailio_pid"; do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  done
  [ -n "$ctl_dir" ] && rm -rf "$ctl_dir"
}
trap stop_all EXIT

command -v kamailio >/dev/null || fail "kamailio not found (Debian package kamailio)"
command -v kamcmd >/dev/null || fail "kamcmd not found (Debian package kamailio)"
command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
command -v baresip >/dev/null || fail "baresip not found (Debian package baresip-core)"
modules=/usr/lib/baresip/modules
for m in account g711 menu ctrl_tcp ausine sndfile alsa; do
  [ -f "$modules/$m.so" ] || fail "no $modules/$m.so"
done
rm -rf "$work"
mkdir -p "$work/phone/dump"
# A socket path must stay short: it lives in a folder of its own in /tmp.
ctl_dir=$(mktemp -d /tmp/outer-call.XXXXXX)
ctl="unix:$ctl_dir/ctl"

wait_count() {  # <file> <extended regex> <count> <seconds> <what>
  for _ in $(seq 1 $(($4 * 10))); do
    [ "$(grep -c -E -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
  done
  fail "$5"
}

bound() { kamcmd -s "$ctl" ul.dump 2>&1 | grep -q "sip:$1@"; }

# ---- Kamailio
kamailio -f "$here/host_outer_kamailio.cfg" -DD -E -l "udp:$address:$kamailio_port" -w "$work" \
  -A "CTL_SOCKET=\"$ctl\"" >"$work/kamailio.out" 2>&1 &
kamailio_pid=$!
for _ in $(seq 1 100); do
  [ -S "$ctl_dir/ctl" ] && kamcmd -s "$ctl" core.version >/dev/null 2>&1 && break
  kill -0 "$kamailio_pid" 2>/dev/null || fail "kamailio ended at start"
  sleep 0.1
done
[ -S "$ctl_dir/ctl" ] || fail "kamailio did not start"

# ---- SIPp registers as 201 at Kamailio (the binding outlives it)
(cd "$work" && sipp "$address:$kamailio_port" -sf "$here/host_register_uac.xml" -s 201 -au 201 -ap "$kam_password" \
    -t u1 -nostdin -i "$address" -p "$callee_port" -m 1 -timeout 10s -timeout_error \
    -trace_msg -message_file "$work/register.msg") >"$work/register.out" 2>&1 ||
  fail "SIPp did not register as 201 at Kamailio (SIPp exited with $?; $work/register.msg)"
bound 201 || fail "no binding of 201 in ul.dump"

# ---- the host program
cat >"$work/config.xml" <<CONFIG
<?xml version="1.0" encoding="UTF-8"?>
<ipconfig>
<gate type="sip" guid="5d2b7c10-4e3a-4f21-9b6c-1a2b3c4d5e59">
<property key="name" value="local"/><property key="regtype" value="1"/>
<stream type="sip" guid="b0000000-0000-4000-8000-000000000101">
<property key="name" value="phone 101"/>
<property key="regtype" value="1"/>
<property key="enabled" value="1"/>
<property key="username" value="101"/>
<property key="password" value="$phone_password"/>
<property key="trunkcount" value="2"/>
<codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
</stream>
</gate>
<gate type="sip" guid="44444444-5555-4666-8777-888888888859">
<property key="name" value="kamailio"/>
<property key="regtype" value="2"/>
<property key="address" value="$address"/>
<property key="sipproxyaddress" value="$address:$kamailio_port"/>
<property key="expire" value="600"/>
<stream type="sip" guid="$outer_stream">
<property key="name" value="outer line"/>
<property key="username" value="outer1"/>
<property key="trunkcount" value="2"/>
<property key="password" value="$kam_password"/>
<codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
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
OUTER_ROUTE = $outer_stream
SETTINGS

touch "$work/host.out"
SIP_HOST_NO_INSTALL=1 SIP_HOST_BUILD=$build \
  bash "$root/scripts/run-host.sh" --settings "$work/settings.conf" >>"$work/host.out" 2>>"$work/host.err" &
host_pid=$!
wait_count "$work/host.out" '^ready ' 1 30 "host program not ready"
wait_count "$work/host.out" "^stream-detected stream=$outer_stream " 1 15 "the outer account did not register"
bound outer1 || fail "no binding of outer1 in ul.dump"
echo "host_outer_call: the outer account and 201 are registered at Kamailio"

# ---- SIPp answers as 201, echoing the audio
(cd "$work" && sipp -sf "$here/host_outer_callee_uas.xml" -s 201 -t u1 -nostdin -i "$address" -p "$callee_port" \
    -mp "$callee_media" -rtp_echo -m 1 -timeout 60s -timeout_error -trace_msg -message_file "$work/callee.msg" \
    -trace_err -error_file "$work/callee.err") >"$work/callee.out" 2>&1 &
callee_pid=$!

# ---- baresip as 101
cat >"$work/phone/config" <<CONFIG
poll_method		epoll
sip_listen		$address:$phone_port
rtp_ports		$rtp_port-$((rtp_port + 1))
module_path		$modules
module			g711.so
module			ausine.so
module			alsa.so
module			sndfile.so
module			menu.so
module			ctrl_tcp.so
module_app		account.so
audio_source		ausine,$frequency
audio_player		alsa,null
ausrc_srate		48000
ausrc_channels		2
auplay_srate		48000
auplay_channels		2
snd_path		$work/phone/dump
ctrl_tcp_listen		$address:$ctrl_port
CONFIG
echo "<sip:101@$address:$port;transport=udp>;auth_pass=$phone_password;regint=600" >"$work/phone/accounts"
baresip -f "$work/phone" -s -t 90 </dev/null >"$work/phone/out.txt" 2>&1 &
phone_pid=$!
fd=
for _ in $(seq 1 100); do
  { exec {fd}<>"/dev/tcp/$address/$ctrl_port"; } 2>/dev/null && break
  fd=
  sleep 0.05
done
[ -n "$fd" ] || fail "baresip's command interface did not open"
cat <&"$fd" >"$work/phone/events.txt" 2>/dev/null &
reader_pid=$!
command() {  # <command> [<params>]: one netstring of JSON
  local json="{\"command\":\"$1\",\"params\":\"${2:-}\",\"token\":\"t-$1\"}"
  printf '%d:%s,' "${#json}" "$json" >&"$fd" || fail "baresip's command interface closed"
  sleep 0.3
}
wait_count "$work/host.out" '^stream-detected stream=b0000000-0000-4000-8000-000000000101 trunks=2 ' 1 10 \
  "101 did not register"

# ---- 101 calls 201
command dial "sip:201@$address:$port"
wait_count "$work/host.out" "^routed-call .* number=201 placed=0 " 1 10 "the host placed no call to 201: \
$(grep '^routed-call' "$work/host.out")"
wait_count "$work/kamailio.out" 'OUTER-KAM challenge' 1 10 "Kamailio did not challenge the host's INVITE"
wait_count "$work/kamailio.out" 'OUTER-KAM relay ' 1 10 "Kamailio did not take the host's answer to its challenge"
wait_count "$work/host.out" '^routed-call .* media=bound' 1 15 "the host did not join the call"
wait_count "$work/phone/events.txt" '"type":"CALL_ESTABLISHED"' 1 10 "101's call was not established"
sleep 4
command hangup
wait_count "$work/phone/events.txt" '"type":"CALL_CLOSED"' 1 10 "101 saw no end of the call"
for _ in $(seq 1 100); do kill -0 "$callee_pid" 2>/dev/null || break; sleep 0.1; done
wait "$callee_pid" || fail "SIPp's side of the call failed (SIPp exited with $?; $work/callee.msg)"
callee_pid=
grep -q '^BYE ' "$work/callee.msg" || fail "no BYE reached 201"

# The echo of 101's own sine came back through Kamailio's callee.
heard=$(ls -t "$work"/phone/dump/*dec*.wav 2>/dev/null | head -n 1)
[ -n "$heard" ] || fail "no recording of what 101 heard"
read -r hz ms <<<"$(python3 - "$heard" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1])
rate, channels = w.getframerate(), w.getnchannels()
data = w.readframes(w.getnframes())
samples = struct.unpack("<%dh" % (len(data) // 2), data)[::channels]
step = rate // 50
windows = [samples[i:i + step + 1] for i in range(0, len(samples) - step, step)]
loud = [max(abs(s) for s in part) > 2000 for part in windows]
crossings = sum(sum(1 for a, b in zip(part, part[1:]) if a < 0 <= b) for part, on in zip(windows, loud) if on)
count = sum(loud)
print("%d %d" % (round(crossings * rate / (count * step)) if count else 0, count * 20))
PY
)"
[ "$hz" -ge $((frequency - 40)) ] && [ "$hz" -le $((frequency + 40)) ] && [ "$ms" -ge 1000 ] ||
  fail "101's recording holds $hz Hz for $ms ms, not its own $frequency Hz echoed"
echo "host_outer_call: 101 heard its $hz Hz echoed by 201 for $ms ms"

# ---- the stop
kill -TERM "$phone_pid"
for _ in $(seq 1 50); do kill -0 "$phone_pid" 2>/dev/null || break; sleep 0.1; done
phone_pid=
kill -TERM "$host_pid"
for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
wait "$host_pid" || fail "host program exited with $? after SIGTERM"
host_pid=
grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"
grep -q -e "$kam_password" -e "$phone_password" -r "$work/host.out" "$work/logs" &&
  fail "a password in the host's lines or logs"
echo "PASS host_outer_call: 101's call to 201 went out on the outer account, answered Kamailio's 407, connected with audio, BYE, nothing live"
