#!/usr/bin/env bash
# baresip calls "echo" at the host program over UDP: the program serves the
# number itself (SERVED_CALLS = echo,tone) and answers, loops the caller's
# audio back to it, prints each DTMF digit once as a trunk event, and sees
# baresip's BYE. With tcp, baresip calls over TCP and the host ends the call
# itself (SERVED_CALL_SECONDS): its BYE reaches baresip, which reports the
# call closed; then SIPp (UDP, five above, media six above) calls echo
# offering only G.722, which the stream does not take, and the refusal is
# checked in its scenario and acknowledged. baresip's microphone is ausine (48 kHz stereo, as the module
# needs) at a known frequency; sndfile records what it hears, and the
# recording must hold that sine. No sound card: the player is ALSA's null
# device. Ports: the host's SIP on <port>, baresip's SIP one above (TLS two
# above), its command interface three above, the public-channel listener
# four above, baresip's RTP from ten above.
#
#   run_host_echo.sh <port> <build-dir> <work-dir> [udp|tcp]
set -uo pipefail

port=$1
build=$2
transport=${4:-udp}
work=$3/host_echo_$transport
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
address=127.0.0.1
client_port=$((port + 1))
ctrl_port=$((port + 3))
pc_port=$((port + 4))
rtp_low=$((port + 10))
rtp_high=$((port + 19))
frequency=1000
digits=159
# Over TCP the host ends the call this long after it is connected.
hangup_seconds=6
# The answer to an offer whose only codec the stream does not take.
refusal_code=415
case $transport in
  udp) extra_settings= ; dial_params= ;;
  tcp) extra_settings="SIP_ENABLE_TCP = 1
SERVED_CALL_SECONDS = $hangup_seconds" ; dial_params=";transport=tcp" ;;
  *) echo "usage: run_host_echo.sh <port> <build-dir> <work-dir> [udp|tcp]" >&2; exit 2 ;;
esac

fail() {
  echo "FAIL host_echo_$transport: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/baresip.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

command -v baresip >/dev/null || fail "baresip not found (Debian package baresip-core)"
[ "$transport" = udp ] || command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
modules=/usr/lib/baresip/modules
for m in account g711 menu ctrl_tcp ausine sndfile alsa; do
  [ -f "$modules/$m.so" ] || fail "no $modules/$m.so"
done
rm -rf "$work"
mkdir -p "$work/logs" "$work/data" "$work/baresip" "$work/dump"

cat >"$work/settings.conf" <<SETTINGS
SIP_ADDRESS = $address
SIP_PORT = $port
TRACE_FLAGS = 0x3
LOG_FOLDER = $work/logs
DATA_FOLDER = $work/data
INCOMING_CALLS = take
SERVED_CALLS = echo, tone
PC_LISTENER_ADDRESS = $address
PC_LISTENER_PORT = $pc_port
CONFIG_FILE = $work/config.xml
$extra_settings
SETTINGS
cat >"$work/config.xml" <<CONFIG
<?xml version="1.0" encoding="UTF-8"?>
<ipconfig>
  <gate type="sip" guid="7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4e01">
    <property key="name" value="echo gate"/>
    <property key="regtype" value="0"/>
    <property key="freegate" value="1"/>
    <stream type="sip" guid="7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4e02">
      <property key="name" value="echo line"/>
      <property key="trunkcount" value="1"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
  </gate>
</ipconfig>
CONFIG
chmod 600 "$work/config.xml"

cat >"$work/baresip/config" <<CONFIG
poll_method		epoll
sip_listen		$address:$client_port
rtp_ports		$rtp_low-$rtp_high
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
snd_path		$work/dump
ctrl_tcp_listen		$address:$ctrl_port
CONFIG
echo "<sip:bob@$address>;regint=0" >"$work/baresip/accounts"

host_pid=
baresip_pid=
stop_all() {
  [ -n "$baresip_pid" ] && kill -0 "$baresip_pid" 2>/dev/null && kill -KILL "$baresip_pid"
  [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid"
}
trap stop_all EXIT

SIP_HOST_NO_INSTALL=1 SIP_HOST_BUILD=$build \
  bash "$root/scripts/run-host.sh" --settings "$work/settings.conf" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
for _ in $(seq 1 200); do
  grep -q '^ready ' "$work/host.out" && break
  kill -0 "$host_pid" 2>/dev/null || fail "host program ended before it was ready"
  sleep 0.05
done
grep -q '^ready ' "$work/host.out" || fail "host program not ready"

baresip -f "$work/baresip" -t 40 </dev/null >"$work/baresip.out" 2>&1 &
baresip_pid=$!

# One command, a netstring of JSON, on baresip's command interface.
command() {  # <command> <params>
  local json="{\"command\":\"$1\",\"params\":\"$2\",\"token\":\"t-$1\"}"
  for _ in $(seq 1 50); do
    if { exec 3<>"/dev/tcp/$address/$ctrl_port"; } 2>/dev/null; then
      printf '%d:%s,' "${#json}" "$json" >&3
      sleep 0.3
      exec 3>&-
      return 0
    fi
    kill -0 "$baresip_pid" 2>/dev/null || fail "baresip ended"
    sleep 0.1
  done
  fail "baresip's command interface did not open"
}

command dial "sip:echo@$address:$port$dial_params"
for _ in $(seq 1 100); do
  grep -q '^trunk-event .* event=102 ' "$work/host.out" && break
  sleep 0.1
done
grep -q '^trunk-event .* event=102 ' "$work/host.out" || fail "the call to echo was not connected"
grep -q '^served-call .* number=echo media=looped' "$work/host.out" || sleep 0.5
grep -q '^served-call .* number=echo media=looped' "$work/host.out" || fail "the host did not loop the audio"
sleep 2
for ((i = 0; i < ${#digits}; i++)); do
  command sndcode "${digits:i:1}"
  sleep 0.4
done
sleep 1
if [ "$transport" = udp ]; then
  command hangup ""
  wait_end=50
else
  # The host's own end: well after the digits, so they came first.
  wait_end=$((hangup_seconds * 10 + 50))
fi
for _ in $(seq 1 $wait_end); do
  grep -q '^trunk-event .* event=101 ' "$work/host.out" && break
  sleep 0.1
done
grep -q '^trunk-event .* event=101 ' "$work/host.out" || fail "the host did not see the call end"
if [ "$transport" = tcp ]; then
  grep -q '^served-call .* number=echo hangup=0$' "$work/host.out" || fail "the host did not end the call itself"
  for _ in $(seq 1 30); do
    grep -q -i 'echo@.*\(closed\|terminated\)\|\(closed\|terminated\).*echo@' "$work/baresip.out" && break
    sleep 0.1
  done
  grep -q -i 'echo@.*\(closed\|terminated\)\|\(closed\|terminated\).*echo@' "$work/baresip.out" ||
    fail "baresip reports no call closed by the host"
  # The host's BYE went on the call's TCP connection.
  grep -q 'SIP Packet sent BYE [^ ]*;transport=tcp ' "$work/logs/sip/ua.log" || fail "the host's BYE did not go over TCP"
fi

kill -TERM "$baresip_pid"
if [ "$transport" = tcp ]; then
  sed -e "s/REFUSAL_CODE/$refusal_code/" -e "s/TO_HOST/$address:$port/" -e "/EXTRA_HEADERS/d" \
      -e "s|RTP/AVP 0$|RTP/AVP 9|" -e "s|a=rtpmap:0 PCMU/8000|a=rtpmap:9 G722/8000|" \
      "$here/host_refusal_uac.xml" >"$work/g722_offer.xml"
  grep -q 'RTP/AVP 9$' "$work/g722_offer.xml" || fail "the G.722 offer was not written"
  (cd "$work" && sipp "$address:$port" -sf "$work/g722_offer.xml" -s echo -key caller sipp -t u1 -nostdin \
      -i "$address" -p $((port + 5)) -mp $((port + 6)) -m 1 -timeout 15s -timeout_error -trace_msg \
      -message_file "$work/sipp.msg" -trace_err -error_file "$work/sipp.err") >"$work/sipp.out" 2>&1 ||
    fail "the G.722-only offer was not refused with $refusal_code (SIPp exited with $?; $work/sipp.msg)"
fi
for _ in $(seq 1 50); do kill -0 "$baresip_pid" 2>/dev/null || break; sleep 0.1; done
baresip_pid=
kill -TERM "$host_pid"
for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
wait "$host_pid" || fail "host program exited with $? after SIGTERM"
host_pid=
trap - EXIT
grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"

# The host's events in order: incoming call, connected, each digit once,
# disconnected.
events=$(sed -n 's/^trunk-event .* event=\([0-9]*\) text=\(.*\)$/\1:\2/p' "$work/host.out" | tr '\n' ' ')
expected="103:- 102:- "
for ((i = 0; i < ${#digits}; i++)); do expected+="7:${digits:i:1} "; done
expected+="101:"
grep -q "^$expected" <<<"$events" || fail "host events: $events (wanted $expected...)"

# baresip's SIP trace: its BYE got 200.
grep -q 'answer=0' "$work/host.out" || fail "the host's answer failed"

# What baresip heard: the sine it sent, by its zero crossings.
heard=$(ls "$work"/dump/*dec*.wav 2>/dev/null | head -n 1)
[ -n "$heard" ] || fail "sndfile recorded nothing"
measured=$(python3 - "$heard" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1])
rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
data = w.readframes(w.getnframes())
samples = struct.unpack("<%dh" % (len(data) // 2), data)[::channels]
# The loud part only: the call's first and last moments may be silent.
loud = [i for i, s in enumerate(samples) if abs(s) > 2000]
if len(loud) < rate // 2:
    print("0 quiet")
    sys.exit()
part = samples[loud[0]:loud[-1]]
crossings = sum(1 for a, b in zip(part, part[1:]) if a < 0 <= b)
print("%d %d" % (round(crossings * rate / len(part)), len(part) * 1000 // rate))
PY
)
read -r hz ms <<<"$measured"
[ "$hz" -ge $((frequency - 30)) ] && [ "$hz" -le $((frequency + 30)) ] ||
  fail "the recording holds $hz Hz over $ms ms, not the $frequency Hz baresip sent"
echo "PASS host_echo_$transport: events $events; heard $hz Hz for $ms ms"
