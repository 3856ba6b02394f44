#!/usr/bin/env bash
# baresip with SDES mandatory (the srtp module, mediaenc=srtp-mand) calls
# "echo" at the host program, which serves the number itself: the host's
# answer must be RTP/SAVP with a crypto line, the sine baresip sends must
# come back to it (its recording holds that frequency), a capture on
# loopback must see SRTP both ways and not one plain RTP packet, and the
# call's stream must close keyed, having refused as unauthenticated no more
# than the plain RTCP baresip sends of its own. Output goes to
# <work-dir>/host_srtp/.
#
#   run_host_srtp.sh <port> <build-dir> <work-dir>
#
# Ports: the host's SIP on <port>, baresip's SIP one above (TLS two above),
# its command interface three above, the host's public-channel listener four
# above, baresip's RTP on the four ports from six above.
#
# It runs in a network namespace of its own holding only loopback
# (unshare -rn), where the capture (rtp_capture.py, an AF_PACKET socket)
# needs no privilege of the machine's and no packet leaves it. Without user
# namespaces the check is skipped (exit 77).
set -uo pipefail

port=$1
build=$2
work=$3/host_srtp
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
address=127.0.0.1
client_port=$((port + 1))
ctrl_port=$((port + 3))
pc_port=$((port + 4))
rtp_low=$((port + 6))
rtp_high=$((port + 9))
frequency=1000

fail() {
  echo "FAIL host_srtp: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/baresip.out "$work"/capture.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

if [ -z "${HOST_SRTP_NETNS:-}" ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "SKIP host_srtp: no network namespace could be made (unshare -rn)" >&2
    exit 77
  fi
  HOST_SRTP_NETNS=1 exec unshare -rn "$0" "$@"
fi
ip link set lo up || fail "loopback would not come up in the namespace"

command -v baresip >/dev/null || fail "baresip not found (Debian package baresip-core)"
modules=/usr/lib/baresip/modules
for m in account g711 menu ctrl_tcp ausine sndfile alsa srtp; do
  [ -f "$modules/$m.so" ] || fail "no $modules/$m.so"
done
rm -rf "$work"
mkdir -p "$work/logs" "$work/data" "$work/baresip" "$work/dump"

# The packet log (0x20) holds the host's answer.
cat >"$work/settings.conf" <<SETTINGS
SIP_ADDRESS = $address
SIP_PORT = $port
TRACE_FLAGS = 0x23
LOG_FOLDER = $work/logs
DATA_FOLDER = $work/data
INCOMING_CALLS = take
SERVED_CALLS = echo
PC_LISTENER_ADDRESS = $address
PC_LISTENER_PORT = $pc_port
CONFIG_FILE = $work/config.xml
SETTINGS
cat >"$work/config.xml" <<CONFIG
<?xml version="1.0" encoding="UTF-8"?>
<ipconfig>
  <gate type="sip" guid="7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4e81">
    <property key="name" value="echo gate"/>
    <property key="regtype" value="0"/>
    <property key="freegate" value="1"/>
    <stream type="sip" guid="7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4e82">
      <property key="name" value="echo line"/>
      <property key="trunkcount" value="1"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
  </gate>
</ipconfig>
CONFIG
chmod 600 "$work/config.xml"

# Loopback is all the namespace has: baresip's media goes there too
# (net_interface), or it finds no address to take.
cat >"$work/baresip/config" <<CONFIG
poll_method		epoll
sip_listen		$address:$client_port
rtp_ports		$rtp_low-$rtp_high
net_interface		$address
module_path		$modules
module			g711.so
module			srtp.so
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
echo "<sip:bob@$address>;regint=0;mediaenc=srtp-mand" >"$work/baresip/accounts"

host_pid=
baresip_pid=
capture_pid=
stop_all() {
  for pid in "$capture_pid" "$baresip_pid" "$host_pid"; do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  done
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

python3 "$here/rtp_capture.py" "$rtp_low" "$rtp_high" "$work/capture.stop" >"$work/capture.out" 2>&1 &
capture_pid=$!
for _ in $(seq 1 50); do grep -q '^capturing' "$work/capture.out" && break; sleep 0.1; done
grep -q '^capturing' "$work/capture.out" || fail "the capture did not start"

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

command dial "sip:echo@$address:$port"
for _ in $(seq 1 100); do
  grep -q '^served-call .* number=echo media=looped' "$work/host.out" && break
  sleep 0.1
done
grep -q '^served-call .* number=echo media=looped' "$work/host.out" || fail "the host did not loop the audio"
sleep 5
command hangup ""
for _ in $(seq 1 50); do
  grep -q '^trunk-event .* event=101 ' "$work/host.out" && break
  sleep 0.1
done
grep -q '^trunk-event .* event=101 ' "$work/host.out" || fail "the host did not see the call end"
touch "$work/capture.stop"
wait "$capture_pid"
capture_pid=
kill -TERM "$baresip_pid"
for _ in $(seq 1 50); do kill -0 "$baresip_pid" 2>/dev/null || break; sleep 0.1; done
baresip_pid=
kill -TERM "$host_pid"
for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
wait "$host_pid" || fail "host program exited with $? after SIGTERM"
host_pid=
trap - EXIT
grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"
grep -q -i 'SRTP is Enabled' "$work/baresip.out" || fail "baresip did not key the call with SRTP"

# The host's answer to baresip's INVITE: RTP/SAVP with a crypto line.
answer=$(awk '/\[(SEND|RECV)\] /{ on = 0 } /\[SEND\] /{ getline; if ($0 ~ /^SIP\/2\.0 200/) on = 1 } on' \
  "$work/logs/sip/trn.log" | tr -d '\r')
grep -q '^CSeq: [0-9]* INVITE$' <<<"$answer" || fail "no 200 to the INVITE in the packet log"
grep -q '^m=audio [0-9]* RTP/SAVP ' <<<"$answer" || fail "the host's answer is not RTP/SAVP"
grep -q '^a=crypto:[0-9]* AES_CM_128_HMAC_SHA1_80 inline:' <<<"$answer" || fail "the host's answer has no crypto line"

# The keys stay out of the host's logs, the packet log included.
leaked=$(grep -rh 'inline:' "$work/logs" | grep -v 'inline:\*\*\*' | head -n 1)
[ -z "$leaked" ] || fail "an SDES key in the host's log: $leaked"

# On the wire: SRTP both ways, not one plain RTP packet, and no plain RTCP
# from the host (baresip sends an RTCP APP packet or two in the clear).
to=$(grep '^to ' "$work/capture.out")
from=$(grep '^from ' "$work/capture.out")
for line in "$to" "$from"; do
  [ -n "$line" ] || fail "no capture"
  rtp=$(sed -n 's/.* rtp=\([0-9]*\) .*/\1/p' <<<"$line")
  [ "${rtp:-0}" -gt 200 ] || fail "too little RTP captured: $line"
  grep -q ' plain=0 ' <<<"$line" || fail "plain RTP on the wire: $line"
done
grep -q ' plain_rtcp=0$' <<<"$to" || fail "plain RTCP from the host: $to"

# The call's stream closed keyed; what it refused as unauthenticated is no
# more than baresip's plain RTCP.
counters=$(grep -h -o 'stream rtp-audio-stream : received=.*' "$work"/logs/sip/*.log | head -n 1)
grep -q ' srtp=yes$' <<<"$counters" || fail "the call's stream was not keyed: $counters"
unauthenticated=$(sed -n 's/.* unauthenticated=\([0-9]*\) .*/\1/p' <<<"$counters")
plain_rtcp=$(sed -n 's/.* plain_rtcp=\([0-9]*\)$/\1/p' <<<"$from")
[ "${unauthenticated:-99}" -le "${plain_rtcp:-0}" ] ||
  fail "the stream refused $unauthenticated packets as unauthenticated, baresip sent $plain_rtcp plain: $counters"

# What baresip heard: the sine it sent, by its zero crossings.
heard=$(ls "$work"/dump/*dec*.wav 2>/dev/null | head -n 1)
[ -n "$heard" ] || fail "sndfile recorded nothing"
measured=$(python3 - "$heard" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1])
rate, channels = w.getframerate(), w.getnchannels()
data = w.readframes(w.getnframes())
samples = struct.unpack("<%dh" % (len(data) // 2), data)[::channels]
loud = [i for i, s in enumerate(samples) if abs(s) > 2000]
if len(loud) < rate // 2:
    print("0 0")
    sys.exit()
part = samples[loud[0]:loud[-1]]
crossings = sum(1 for a, b in zip(part, part[1:]) if a < 0 <= b)
print("%d %d" % (round(crossings * rate / len(part)), len(part) * 1000 // rate))
PY
)
read -r hz ms <<<"$measured"
[ "$hz" -ge $((frequency - 30)) ] && [ "$hz" -le $((frequency + 30)) ] ||
  fail "the recording holds $hz Hz over $ms ms, not the $frequency Hz baresip sent"
echo "PASS host_srtp: RTP/SAVP answered with a crypto line; SRTP to baresip ($to) and from it ($from); $counters; heard $hz Hz for $ms ms"
