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
# four above, baresip's RTP from ten above. With sipp, SIPp (SIP one above,
# media six above, its video port eight above) calls echo and plays RTP of a
# PCMU sine (a capture the runner writes) with play_pcap_audio; the host's
# served-call line at the call's end shows its stream's packets both ways.
#
#   run_host_echo.sh <port> <build-dir> <work-dir> [udp|tcp|sipp]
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
  sipp) extra_settings= ; dial_params= ;;
  *) echo "usage: run_host_echo.sh <port> <build-dir> <work-dir> [udp|tcp|sipp]" >&2; exit 2 ;;
esac

fail() {
  echo "FAIL host_echo_$transport: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/baresip.out "$work"/sipp.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

[ "$transport" = udp ] || command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
modules=/usr/lib/baresip/modules
if [ "$transport" != sipp ]; then
  command -v baresip >/dev/null || fail "baresip not found (Debian package baresip-core)"
  for m in account g711 menu ctrl_tcp ausine sndfile alsa; do
    [ -f "$modules/$m.so" ] || fail "no $modules/$m.so"
  done
fi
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

# The host's stop: SIGTERM, a clean exit, nothing live.
stop_host() {
  kill -TERM "$host_pid"
  for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
  wait "$host_pid" || fail "host program exited with $? after SIGTERM"
  host_pid=
  trap - EXIT
  grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"
}

if [ "$transport" = sipp ]; then
  # 2 s of a 1000 Hz sine in PCMU, 20 ms a packet, as an Ethernet capture
  # from SIPp's media port to the host's.
  packets=100
  python3 - "$work/echo.pcap" $((port + 6)) $packets <<'PY' || fail "the RTP capture was not written"
import math, struct, sys
path, media_port, packets = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def ulaw(sample):
    sign = 0x80 if sample < 0 else 0
    sample = min(abs(sample), 32635) + 132
    exponent = max(e for e in range(8) if sample >= (1 << (e + 7)))
    return ~(sign | (exponent << 4) | ((sample >> (exponent + 3)) & 0x0F)) & 0xFF
def checksum(data):
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    return ~(total + (total >> 16)) & 0xFFFF
out = open(path, "wb")
out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
for n in range(packets):
    payload = bytes(ulaw(int(12000 * math.sin(2 * math.pi * 1000 * (n * 160 + i) / 8000))) for i in range(160))
    rtp = struct.pack("!BBHII", 0x80, 0x80 if n == 0 else 0, n + 1, n * 160, 0x5EC0) + payload
    udp = struct.pack("!HHHH", media_port, media_port, 8 + len(rtp), 0) + rtp
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n, 0, 64, 17, 0, bytes([127, 0, 0, 1]),
                         bytes([127, 0, 0, 1]))
    ip = header[:10] + struct.pack("!H", checksum(header)) + header[12:] + udp
    frame = b"\x00" * 12 + b"\x08\x00" + ip
    out.write(struct.pack("<IIII", n // 50, (n % 50) * 20000, len(frame), len(frame)) + frame)
out.close()
PY
  (cd "$work" && sipp "$address:$port" -sf "$here/host_echo_rtp_uac.xml" -s echo -key caller sipp -t u1 -nostdin \
      -i "$address" -p $((port + 1)) -mp $((port + 6)) -m 1 -timeout 20s -timeout_error -trace_msg \
      -message_file "$work/sipp.msg" -trace_err -error_file "$work/sipp.err") >"$work/sipp.out" 2>&1 ||
    fail "SIPp's call to echo failed (SIPp exited with $?; $work/sipp.msg)"
  for _ in $(seq 1 50); do
    grep -q '^served-call .* number=echo ended ' "$work/host.out" && break
    sleep 0.1
  done
  ended=$(grep '^served-call .* number=echo ended ' "$work/host.out")
  [ -n "$ended" ] || fail "the host printed no end of the echo call"
  received=$(sed -n 's/.* received=\([0-9]*\) .*/\1/p' <<<"$ended")
  sent=$(sed -n 's/.* sent=\([0-9]*\) .*/\1/p' <<<"$ended")
  # Most of what SIPp played came in and went back out.
  [ "${received:-0}" -ge $((packets * 9 / 10)) ] || fail "the host's stream took in ${received:-0} of $packets packets: $ended"
  [ "${sent:-0}" -ge $((packets * 9 / 10)) ] || fail "the host's stream sent back ${sent:-0} of $packets packets: $ended"
  grep -q '^served-call .* number=echo media=looped' "$work/host.out" || fail "the host did not loop the audio"
  stop_host
  events=$(sed -n 's/^trunk-event .* event=\([0-9]*\) text=\(.*\)$/\1:\2/p' "$work/host.out" | tr '\n' ' ')
  grep -q "^103:- 102:- 101:" <<<"$events" || fail "host events: $events (wanted 103, 102, 101)"
  echo "PASS host_echo_sipp: events $events; $ended"
  exit 0
fi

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
stop_host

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
