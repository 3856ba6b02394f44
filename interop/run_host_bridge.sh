#!/usr/bin/env bash
# Phone to phone through the host program: the program places a local
# phone's call to another local phone on that phone's trunk and joins the
# two (CALL_ROUTING = local, the default).
#
# baresip (default): phones 101, 102 and 103 are baresip instances that
# register with digest; each sends a sine of its own frequency (ausine) and
# records what it hears (sndfile).
#   1. 101 calls 102: 102 rings, answers; each recording holds the other's
#      frequency; 101 holds and resumes (the host's hold events; the audio
#      102 hears stops and flows again); the digits 101 sends reach 102 as
#      RFC 4733 events (its command interface reports each one); 101 hangs up
#      and 102 gets the BYE.
#   2. A second baresip registers as 102 too: 101's call rings on both, one
#      answers, the other gets CANCEL; 101 hangs up.
#   3. 101 calls 102, which answers; 101 sends REFER naming 103; the host
#      calls 103 for 102, ends 101's call, and joins 102 to 103 once 103
#      answers: each hears the other's frequency; 102 hangs up and 103 gets
#      the BYE.
#   4. 101 calls 102, which answers; SIGTERM: the host ends the call with
#      BYE to both phones before it stops, with nothing live.
# linphone: the same first call with linphone (linphonec, its file sound
# card playing a sine file and recording) as 102.
#
# Ports (ports.md): the host's SIP on <port>, its public-channel listener one
# above; phone i (0 to 3) SIP on <port>+2+3i with its TLS and command
# interface above it, RTP on the four ports from <port>+14+4i.
#
#   run_host_bridge.sh <port> <build-dir> <work-dir> [baresip|linphone]
set -uo pipefail

port=$1
build=$2
mode=${4:-baresip}
work=$3/host_bridge_$mode
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
address=127.0.0.1
pc_port=$((port + 1))
declare -A frequency=([101]=700 [102]=1100 [103]=1500 [102b]=1100)
declare -A password=([101]=bridge-101-secret [102]=bridge-102-secret [103]=bridge-103-secret)
digits=159

case $mode in
  baresip | linphone) ;;
  *) echo "usage: run_host_bridge.sh <port> <build-dir> <work-dir> [baresip|linphone]" >&2; exit 2 ;;
esac

fail() {
  echo "FAIL host_bridge_$mode: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/*/out.txt "$work"/*/events.txt; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 25 "$f" >&2; }
  done
  exit 1
}

command -v baresip >/dev/null || fail "baresip not found (Debian package baresip-core)"
[ "$mode" = baresip ] || command -v linphonec >/dev/null || fail "linphonec not found (Debian package linphone-cli)"
modules=/usr/lib/baresip/modules
for m in account g711 menu ctrl_tcp ausine sndfile alsa; do
  [ -f "$modules/$m.so" ] || fail "no $modules/$m.so"
done
rm -rf "$work"
mkdir -p "$work"

# ---- the host program
stream() {  # <number>
  cat <<STREAM
    <stream type="sip" guid="b0000000-0000-4000-8000-000000000$1">
      <property key="name" value="phone $1"/>
      <property key="regtype" value="1"/>
      <property key="enabled" value="1"/>
      <property key="username" value="$1"/>
      <property key="password" value="${password[$1]}"/>
      <property key="trunkcount" value="2"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
STREAM
}
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<ipconfig>'
  echo '  <gate type="sip" guid="5d2b7c10-4e3a-4f21-9b6c-1a2b3c4d5e77">'
  echo '    <property key="name" value="local"/>'
  echo '    <property key="regtype" value="1"/>'
  stream 101
  stream 102
  stream 103
  echo '  </gate>'
  echo '</ipconfig>'
} >"$work/config.xml"
chmod 600 "$work/config.xml"
cat >"$work/settings.conf" <<SETTINGS
SIP_ADDRESS = $address
SIP_PORT = $port
TRACE_FLAGS = 0x3
LOG_FOLDER = $work/logs
DATA_FOLDER = $work/data
CONFIG_FILE = $work/config.xml
PC_LISTENER_ADDRESS = $address
PC_LISTENER_PORT = $pc_port
SETTINGS

host_pid=
declare -A phone_pid=()
declare -A reader_pid=()
stop_all() {
  for name in "${!reader_pid[@]}"; do kill "${reader_pid[$name]}" 2>/dev/null; done
  for name in "${!phone_pid[@]}"; do
    kill -0 "${phone_pid[$name]}" 2>/dev/null && kill -KILL "${phone_pid[$name]}"
  done
  [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid"
}
trap stop_all EXIT

start_host() {
  touch "$work/host.out"
  SIP_HOST_NO_INSTALL=1 SIP_HOST_BUILD=$build \
    bash "$root/scripts/run-host.sh" --settings "$work/settings.conf" >>"$work/host.out" 2>>"$work/host.err" &
  host_pid=$!
  for _ in $(seq 1 600); do
    [ "$(grep -c '^ready ' "$work/host.out")" -ge "$1" ] && return 0
    kill -0 "$host_pid" 2>/dev/null || fail "host program ended before it was ready"
    sleep 0.05
  done
  fail "host program not ready"
}

stop_host() {
  kill -TERM "$host_pid"
  for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
  wait "$host_pid" || fail "host program exited with $? after SIGTERM"
  host_pid=
  tail -n 1 "$work/host.out" | grep -q '^stopped live=0 ' || fail "live objects left: $(tail -n 1 "$work/host.out")"
}

# ---- baresip phones
# start_baresip <name> <user> <index>: SIP on <port>+2+3*index, its TLS one
# above, its command interface two above; RTP from <port>+14+4*index.
declare -A ctrl=()
declare -A sip_of=()
declare -A fd_of=()
start_baresip() {
  local name=$1 user=$2 index=$3
  local sip=$((port + 2 + 3 * index))
  local rtp=$((port + 14 + 4 * index))
  ctrl[$name]=$((sip + 2))
  sip_of[$name]=$sip
  mkdir -p "$work/$name/dump"
  cat >"$work/$name/config" <<CONFIG
poll_method		epoll
sip_listen		$address:$sip
rtp_ports		$rtp-$((rtp + 3))
module_path		$modules
module			g711.so
module			ausine.so
module			alsa.so
module			sndfile.so
module			menu.so
module			ctrl_tcp.so
module_app		account.so
audio_source		ausine,${frequency[$name]}
audio_player		alsa,null
ausrc_srate		48000
ausrc_channels		2
auplay_srate		48000
auplay_channels		2
snd_path		$work/$name/dump
ctrl_tcp_listen		$address:${ctrl[$name]}
CONFIG
  echo "<sip:$user@$address:$port;transport=udp>;auth_pass=${password[$user]};regint=600" >"$work/$name/accounts"
  baresip -f "$work/$name" -s -t 120 </dev/null >"$work/$name/out.txt" 2>&1 &
  phone_pid[$name]=$!
  # One connection to the command interface (it serves one at a time)
  # carries the commands and the phone's events: its report of its calls
  # and of the DTMF it receives.
  local fd=
  for _ in $(seq 1 100); do
    { exec {fd}<>"/dev/tcp/$address/${ctrl[$name]}"; } 2>/dev/null && break
    fd=
    sleep 0.05
  done
  [ -n "$fd" ] || fail "$name's command interface did not open"
  fd_of[$name]=$fd
  cat <&"$fd" >"$work/$name/events.txt" 2>/dev/null &
  reader_pid[$name]=$!
}

# ---- linphone
# start_linphone <name> <user> <index>: linphonec with its file sound card
# (a sine file as microphone, what it hears recorded to heard.wav), which
# answers every call; SIP on <port>+2+3*index, RTP from <port>+14+4*index.
# Commands go to its standard input.
start_linphone() {
  local name=$1 user=$2 index=$3
  local sip=$((port + 2 + 3 * index))
  local rtp=$((port + 14 + 4 * index))
  # linphone keeps its database there; without it the core never starts.
  mkdir -p "$work/$name/home/.local/share/linphone"
  python3 - "$work/$name/sine.wav" "${frequency[$name]}" <<'PY'
import math, struct, sys, wave
w = wave.open(sys.argv[1], "wb")
w.setnchannels(1)
w.setsampwidth(2)
w.setframerate(8000)
f = int(sys.argv[2])
w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * f * i / 8000))) for i in range(8000 * 90)))
PY
  cat >"$work/$name/linphonerc" <<RC
[sip]
sip_port=$sip
sip_tcp_port=0
sip_tls_port=0
default_proxy=0
[rtp]
audio_rtp_port=$rtp-$((rtp + 3))
[sound]
echocancellation=0
[video]
capture=0
display=0
[proxy_0]
reg_proxy=<sip:$address:$port;transport=udp>
reg_identity=sip:$user@$address
reg_expires=600
reg_sendregister=1
publish=0
[auth_info_0]
username=$user
passwd=${password[$user]}
RC
  mkfifo "$work/$name/in"
  local fd
  exec {fd}<>"$work/$name/in"
  fd_of[$name]=$fd
  HOME=$work/$name/home linphonec -c "$work/$name/linphonerc" -a <"$work/$name/in" >"$work/$name/out.txt" 2>&1 &
  phone_pid[$name]=$!
  say "$name" "soundcard use files"
  say "$name" "play $work/$name/sine.wav"
  say "$name" "record $work/$name/heard.wav"
}

# say <name> <line>: a command on the linphone's standard input.
say() {
  printf '%s\n' "$2" >&"${fd_of[$1]}" || fail "$1's input closed"
  sleep 0.3
}

# command <name> <command> [<params>]: one netstring of JSON on the phone's
# command interface.
command() {
  local json="{\"command\":\"$2\",\"params\":\"${3:-}\",\"token\":\"t-$2\"}"
  printf '%d:%s,' "${#json}" "$json" >&"${fd_of[$1]}" || fail "$1's command interface closed"
  sleep 0.3
}

# received <name> <method>: how many <method> requests reached the phone
# (its SIP trace).
received() {
  sed 's/\x1b\[[0-9;]*m//g' "$work/$1/out.txt" | tr -d '\r' |
    awk -v to="-> $address:${sip_of[$1]}" -v method="$2" '
      found { if (index($0, method " ") == 1) n++; found = 0 }
      index($0, to) > 0 && $0 ~ /^UDP / { found = 1 }
      END { print n + 0 }'
}

# count <file> <extended regex>: how often it matches (a phone's events
# come as netstrings on one line).
count() { grep -o -E -- "$2" "$1" 2>/dev/null | wc -l; }

# wait_for <file> <extended regex> <tenths of a second> [<count>]
wait_for() {
  local n=${4:-1}
  for _ in $(seq 1 "$3"); do
    [ "$(count "$1" "$2")" -ge "$n" ] && return 0
    sleep 0.1
  done
  return 1
}

# registered <number>: the host saw the phone's stream with its trunks.
registered() {
  wait_for "$work/host.out" "^stream-detected stream=b0000000-0000-4000-8000-000000000$1 trunks=2 " 100 "${2:-1}" ||
    fail "$1 did not register (no stream-detected with its trunks)"
}

# measure <wav> [<ms>]: "<Hz> <ms loud> <ms of the longest quiet run
# inside>", by zero crossings over 20 ms windows whose peak is loud; with
# <ms>, of the recording's last <ms> only.
measure() {
  python3 - "$1" "${2:-0}" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1])
rate, channels = w.getframerate(), w.getnchannels()
data = w.readframes(w.getnframes())
samples = struct.unpack("<%dh" % (len(data) // 2), data)[::channels]
tail = int(sys.argv[2]) * rate // 1000
if tail > 0:
    samples = samples[-tail:]
step = rate // 50
# Each window also holds the next one's first sample, so that no crossing
# falls between two windows.
windows = [samples[i:i + step + 1] for i in range(0, len(samples) - step, step)]
loud = [max(abs(s) for s in part) > 2000 for part in windows]
crossings = sum(sum(1 for a, b in zip(part, part[1:]) if a < 0 <= b) for part, on in zip(windows, loud) if on)
count = sum(loud)
if count == 0:
    print("0 0 0")
    sys.exit()
first, last = loud.index(True), len(loud) - 1 - loud[::-1].index(True)
gap = run = 0
for on in loud[first:last + 1]:
    run = 0 if on else run + 1
    gap = max(gap, run)
print("%d %d %d" % (round(crossings * rate / (count * step)), count * 20, gap * 20))
PY
}

# newest <name> <kind>: the phone's newest recording (dec: what it heard).
newest() { ls -t "$work/$1"/dump/*"$2"*.wav 2>/dev/null | head -n 1; }

# hears <wav> <who> <what> [<ms>]: the recording (its last <ms>) holds the
# frequency of phone <who> for at least a second.
hears() {
  [ -n "$1" ] && [ -f "$1" ] || fail "no recording for $3"
  local hz ms gap want=${frequency[$2]}
  read -r hz ms gap <<<"$(measure "$1" "${4:-0}")"
  [ "$hz" -ge $((want - 40)) ] && [ "$hz" -le $((want + 40)) ] && [ "$ms" -ge 1000 ] ||
    fail "$3: the recording holds $hz Hz for $ms ms, not $2's $want Hz"
  echo "host_bridge_$mode: $3: $hz Hz for $ms ms (longest quiet run $gap ms)"
  last_ms=$ms
  last_gap=$gap
}

now_ms() { date +%s%3N; }

# held_silence <ms heard> <what>: the recording (packets as they came, no
# silence between) holds the call's time less the hold, give or take, and
# clearly more than the time before the hold: the audio stopped while held
# and flowed again after.
held_silence() {
  local connected=$((t_end - t_join)) held=$((t_resume - t_hold)) before=$((t_hold - t_join))
  local expected=$((connected - held))
  echo "host_bridge_$mode: $2: $1 ms heard of $connected ms connected, held $held ms"
  [ "$1" -le $((expected + 1000)) ] || fail "$2: $1 ms heard of $connected ms with $held ms held: no pause"
  [ "$1" -ge $((before + 1500)) ] && [ "$1" -ge $((expected - 2500)) ] ||
    fail "$2: $1 ms heard of $connected ms with $held ms held: the audio did not come back"
}

# event <name> <type> [<count>] [<tenths>]: the phone's command interface
# reported the event.
event() {
  wait_for "$work/$1/events.txt" "\"type\":\"$2\"" "${4:-100}" "${3:-1}"
}

# A call from 101 to <callee>, answered there, joined by the host.
joined_calls=0
call_and_join() {  # <callee phone> [<also ringing>]
  local rung
  rung=$(count "$work/$1/events.txt" '"type":"CALL_INCOMING"')
  command 101 dial "sip:102@$address:$port"
  event "$1" CALL_INCOMING $((rung + 1)) || fail "102 ($1) did not ring"
  [ -z "${2:-}" ] || event "$2" CALL_INCOMING 1 || fail "the second 102 ($2) did not ring"
  command "$1" accept
  joined_calls=$((joined_calls + 1))
  wait_for "$work/host.out" '^routed-call .* media=bound' 100 "$joined_calls" || fail "the host did not join the call"
  t_join=$(now_ms)
}

# hold_and_digits <callee>: 101 holds and resumes, then sends the digits.
hold_and_digits() {
  t_hold=$(now_ms)
  command 101 hold
  wait_for "$work/host.out" '^trunk-event .* event=106 text=1$' 50 || fail "the host saw no hold"
  wait_for "$work/host.out" '^routed-call .* hold=1 ' 20 || fail "the host did not carry the hold"
  sleep 3
  t_resume=$(now_ms)
  command 101 resume
  wait_for "$work/host.out" '^trunk-event .* event=106 text=0$' 50 || fail "the host saw no resume"
  wait_for "$work/host.out" '^routed-call .* hold=0 ' 20 || fail "the host did not carry the resume"
  sleep 3
  for ((i = 0; i < ${#digits}; i++)); do
    command 101 sndcode "${digits:i:1}"
    sleep 0.4
  done
  wait_for "$work/host.out" '^routed-call .* dtmf=' 30 ${#digits} || fail "the host did not carry the digits"
}

start_host 1
if [ "$mode" = baresip ]; then
  start_baresip 101 101 0
  start_baresip 102 102 1
  start_baresip 103 103 2
  registered 101
  registered 102
  registered 103

  # 1. 101 calls 102.
  call_and_join 102
  sleep 3
  hold_and_digits
  for ((i = 0; i < ${#digits}; i++)); do
    grep -q "\"type\":\"CALL_DTMF_START\"[^}]*\"param\":\"${digits:i:1}\"" "$work/102/events.txt" ||
      fail "102 reports no RFC 4733 digit ${digits:i:1}"
  done
  t_end=$(now_ms)
  command 101 hangup
  event 102 CALL_CLOSED || fail "102 saw no end of the call"
  [ "$(received 102 BYE)" -ge 1 ] || fail "102 got no BYE"
  event 101 CALL_CLOSED || fail "101 saw no end of the call"
  hears "$(newest 102 dec)" 101 "102 heard 101"
  held_silence "$last_ms" "102 heard 101"
  hears "$(newest 101 dec)" 102 "101 heard 102"
  echo "host_bridge_$mode: call 1 done"

  # 2. 102 registered twice: both ring, one answers, the other is cancelled.
  start_baresip 102b 102 3
  registered 102 2
  call_and_join 102 102b
  event 102b CALL_CLOSED || fail "the second 102 was not cancelled"
  [ "$(received 102b CANCEL)" -ge 1 ] || fail "the second 102 got no CANCEL"
  sleep 1
  command 101 hangup
  event 102 CALL_CLOSED 2 || fail "102 saw no end of the second call"
  kill -TERM "${phone_pid[102b]}"
  echo "host_bridge_$mode: call 2 done"

  # 3. A blind transfer: 101 refers 102 to 103.
  call_and_join 102
  sleep 2
  command 101 transfer "sip:103@$address:$port"
  wait_for "$work/host.out" '^trunk-event .* event=107 text=sip:103@' 50 || fail "the host saw no REFER"
  event 103 CALL_INCOMING || fail "103 did not ring"
  event 101 CALL_CLOSED 3 || fail "101's call did not end with the transfer"
  command 103 accept
  joined_calls=$((joined_calls + 1))
  wait_for "$work/host.out" '^routed-call .* media=bound' 100 "$joined_calls" || fail "the host did not join 102 to 103"
  sleep 3
  command 102 hangup
  event 103 CALL_CLOSED || fail "103 saw no end of the call"
  [ "$(received 103 BYE)" -ge 1 ] || fail "103 got no BYE"
  hears "$(newest 103 dec)" 102 "103 heard 102"
  # 102's call is the one it had with 101: what it heard last.
  hears "$(newest 102 dec)" 103 "102 heard 103" 2000
  echo "host_bridge_$mode: call 3 done"

  # 4. SIGTERM ends a live call with BYE to both.
  call_and_join 102
  sleep 1
  stop_host
  grep -q '^routed-call end-all calls=2$' "$work/host.out" || fail "the stop did not end both calls"
  grep -q '^calls-ended left=0$' "$work/host.out" || fail "calls were left at the stop"
  event 101 CALL_CLOSED 4 || fail "101 saw no end at the stop"
  event 102 CALL_CLOSED 4 || fail "102 saw no end at the stop"
  # 101's earlier BYE: the transfer's.
  [ "$(received 101 BYE)" -ge 2 ] || fail "101 got no BYE at the stop"
  [ "$(received 102 BYE)" -ge 3 ] || fail "102 got no BYE at the stop"
  echo "PASS host_bridge_$mode: audio both ways, hold and resume, digits, forking, transfer, stop"
else
  start_baresip 101 101 0
  start_linphone 102 102 1
  registered 101
  registered 102
  command 101 dial "sip:102@$address:$port"
  # linphone answers by itself.
  wait_for "$work/host.out" '^routed-call .* media=bound' 150 || fail "the host did not join the call to linphone"
  t_join=$(now_ms)
  sleep 3
  hold_and_digits
  for ((i = 0; i < ${#digits}; i++)); do
    wait_for "$work/102/out.txt" "Receiving tone ${digits:i:1} " 30 ||
      fail "linphone reports no RFC 4733 digit ${digits:i:1}"
  done
  byes=$(grep -c 'SIP Packet sent BYE' "$work/logs/sip/ua.log")
  t_end=$(now_ms)
  command 101 hangup
  event 101 CALL_CLOSED || fail "101 saw no end of the call"
  wait_for "$work/102/out.txt" 'ended|terminated' 50 || fail "linphone saw no end of the call"
  [ "$(grep -c 'SIP Packet sent BYE' "$work/logs/sip/ua.log")" -gt "$byes" ] || fail "the host sent linphone no BYE"
  say 102 quit
  # linphone records in real time: the hold is a quiet run inside.
  hears "$work/102/heard.wav" 101 "linphone heard 101"
  gap_102=$last_gap
  [ "$gap_102" -ge 2000 ] || fail "linphone heard no pause while 101 held the call (longest quiet run $gap_102 ms)"
  hears "$(newest 101 dec)" 102 "101 heard linphone"
  stop_host
  echo "PASS host_bridge_$mode: audio both ways, hold (linphone's longest quiet run $gap_102 ms), digits, BYE"
fi
