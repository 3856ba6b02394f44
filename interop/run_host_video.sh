#!/usr/bin/env bash
# Video in a call bridged by the host program. Phones 101 and 102 are
# baresip instances with video (fakevideo as camera and display, the vp8
# codec); 103 has audio alone. All register with digest.
#   1. 101 calls 102, which answers: the call starts with audio (101's
#      video is answered at port 0), the host joins the two trunks and
#      starts video (a "routed-call ... video=starting" line; each leg
#      re-INVITEs its phone with video), both phones take it and VP8 flows
#      both ways: each baresip's own rates and RTCP reports show video sent
#      and received, and the host's two video streams count packets in and
#      out (the "stop video session : rtp received:<n> sent:<n>" lines of
#      its log); 101 hangs up.
#   2. 101 calls 103: the host asks for video again, 103 answers its video
#      line at port 0 and receives none; the call stays on audio.
# The program stops with nothing live.
#
# The phones need RTP ports for audio and video, more than the scenario's
# ten: the check runs in a network namespace of its own (loopback only,
# `unshare -rn`), where the table's ports serve SIP and the command
# interfaces and RTP takes ports above them, seen by nothing outside.
#
# Ports (ports.md): the host's SIP on <port>; phone i (0 to 2) SIP on
# <port>+1+3i with its TLS and command interface above it; in the namespace
# only, the public-channel listener on <port>+10 and RTP from <port>+20+10i.
#
# With sipp, no phones: SIPp (<port>+1, media <port>+2) calls "echo", which
# the program serves itself (no bridge): the first answer refuses its VP8
# line at port 0, and so does the answer to its re-INVITE offering video
# again (host_video_reinvite_uac.xml checks both).
#
#   run_host_video.sh <port> <build-dir> <work-dir> [baresip|sipp]
set -uo pipefail

if [ -z "${HOST_VIDEO_IN_NAMESPACE:-}" ]; then
  # Skipped (77) where no namespace can be made.
  if ! command -v unshare >/dev/null || ! unshare -rn true 2>/dev/null; then
    echo "SKIP host_video: no network namespace (unshare -rn)" >&2
    exit 77
  fi
  HOST_VIDEO_IN_NAMESPACE=1 exec unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

port=$1
build=$2
mode=${4:-baresip}
work=$3/host_video_$mode
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
address=127.0.0.1
pc_port=$((port + 10))
declare -A password=([101]=video-101-secret [102]=video-102-secret [103]=video-103-secret)

fail() {
  echo "FAIL host_video_$mode: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/*/out.txt "$work"/*/events.txt; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 25 "$f" >&2; }
  done
  exit 1
}

case $mode in
  baresip)
    command -v baresip >/dev/null || fail "baresip not found (Debian package baresip-core)"
    modules=/usr/lib/baresip/modules
    for m in account g711 menu ctrl_tcp ausine alsa fakevideo vp8; do
      [ -f "$modules/$m.so" ] || fail "no $modules/$m.so"
    done
    ;;
  sipp) command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)" ;;
  *) echo "usage: run_host_video.sh <port> <build-dir> <work-dir> [baresip|sipp]" >&2; exit 2 ;;
esac
rm -rf "$work"
mkdir -p "$work"

# ---- the host program
stream() {  # <number>
  cat <<STREAM
    <stream type="sip" guid="c0000000-0000-4000-8000-000000000$1">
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
  echo '  <gate type="sip" guid="6e3c8d20-5f4b-4a32-8c7d-2b3c4d5e6f88">'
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
SERVED_CALLS = echo
SETTINGS
if [ "$mode" = sipp ]; then
  # A gate that takes calls from anyone, for "echo".
  cat >"$work/config.xml" <<CONFIG
<?xml version="1.0" encoding="UTF-8"?>
<ipconfig>
  <gate type="sip" guid="6e3c8d20-5f4b-4a32-8c7d-2b3c4d5e6f89">
    <property key="name" value="echo gate"/>
    <property key="regtype" value="0"/>
    <property key="freegate" value="1"/>
    <stream type="sip" guid="6e3c8d20-5f4b-4a32-8c7d-2b3c4d5e6f8a">
      <property key="name" value="echo line"/>
      <property key="trunkcount" value="1"/>
      <codecs><codec id="0" q="1"/></codecs>
    </stream>
  </gate>
</ipconfig>
CONFIG
fi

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

SIP_HOST_NO_INSTALL=1 SIP_HOST_BUILD=$build \
  bash "$root/scripts/run-host.sh" --settings "$work/settings.conf" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
for _ in $(seq 1 600); do
  grep -q '^ready ' "$work/host.out" && break
  kill -0 "$host_pid" 2>/dev/null || fail "host program ended before it was ready"
  sleep 0.05
done
grep -q '^ready ' "$work/host.out" || fail "host program not ready"

# stop_host: SIGTERM, a clean exit with nothing live.
stop_host() {
  kill -TERM "$host_pid"
  for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
  wait "$host_pid" || fail "host program exited with $? after SIGTERM"
  host_pid=
  grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"
}

if [ "$mode" = sipp ]; then
  (cd "$work" && sipp "$address:$port" -sf "$here/host_video_reinvite_uac.xml" -t u1 -nostdin -i "$address" \
      -p $((port + 1)) -mp $((port + 2)) -m 1 -timeout 20s -timeout_error -trace_msg -message_file "$work/sipp.msg" \
      -trace_err -error_file "$work/sipp.err") >"$work/sipp.out" 2>&1 ||
    fail "the video lines were not refused at port 0 (SIPp exited with $?; $work/sipp.msg)"
  grep -q '^trunk-event .* event=101 ' "$work/host.out" || sleep 1
  grep -q '^trunk-event .* event=101 ' "$work/host.out" || fail "the host did not see the call end"
  grep -q 'apply video reoffer : call is not commutated and trunk is not public!' "$work/logs/sip/sip.log" ||
    fail "the host's leg did not refuse the re-INVITE's video"
  stop_host
  trap - EXIT
  echo "PASS host_video_sipp: the first answer and the re-INVITE's answer refuse video at port 0"
  exit 0
fi

# ---- baresip phones
# start_baresip <number> <index> <video: 1 or 0>
declare -A sip_of=()
declare -A fd_of=()
start_baresip() {
  local name=$1 index=$2 video=$3
  local sip=$((port + 1 + 3 * index))
  local rtp=$((port + 20 + 10 * index))
  sip_of[$name]=$sip
  mkdir -p "$work/$name"
  {
    cat <<CONFIG
poll_method		epoll
net_interface		$address
sip_listen		$address:$sip
rtp_ports		$rtp-$((rtp + 9))
module_path		$modules
module			g711.so
module			ausine.so
module			alsa.so
module			menu.so
module			ctrl_tcp.so
module_app		account.so
audio_source		ausine,800
audio_player		alsa,null
ausrc_srate		48000
ausrc_channels		2
auplay_srate		48000
auplay_channels		2
ctrl_tcp_listen		$address:$((sip + 2))
CONFIG
    if [ "$video" = 1 ]; then
      cat <<CONFIG
module			fakevideo.so
module			vp8.so
video_source		fakevideo,nil
video_display		fakevideo,nil
video_size		320x240
video_bitrate		300000
video_fps		15
CONFIG
    fi
  } >"$work/$name/config"
  echo "<sip:$name@$address:$port;transport=udp>;auth_pass=${password[$name]};regint=600" >"$work/$name/accounts"
  baresip -f "$work/$name" -s -t 120 </dev/null >"$work/$name/out.txt" 2>&1 &
  phone_pid[$name]=$!
  # One connection to the command interface carries the commands, their
  # answers and the phone's events.
  local fd=
  for _ in $(seq 1 100); do
    { exec {fd}<>"/dev/tcp/$address/$((sip + 2))"; } 2>/dev/null && break
    fd=
    sleep 0.05
  done
  [ -n "$fd" ] || fail "$name's command interface did not open"
  fd_of[$name]=$fd
  cat <&"$fd" >"$work/$name/events.txt" 2>/dev/null &
  reader_pid[$name]=$!
}

# command <name> <command> [<params>]: one netstring of JSON on the phone's
# command interface.
command() {
  local json="{\"command\":\"$2\",\"params\":\"${3:-}\",\"token\":\"t-$2\"}"
  printf '%d:%s,' "${#json}" "$json" >&"${fd_of[$1]}" || fail "$1's command interface closed"
  sleep 0.3
}

# wait_for <file> <extended regex> <tenths of a second> [<count>]: the
# count of matches (a phone's events come on one line).
wait_for() {
  local n=${4:-1}
  for _ in $(seq 1 "$3"); do
    [ "$(grep -o -E -- "$2" "$1" 2>/dev/null | wc -l)" -ge "$n" ] && return 0
    sleep 0.1
  done
  return 1
}

event() {  # <name> <type> [<count>]
  wait_for "$work/$1/events.txt" "\"type\":\"$2\"" 100 "${3:-1}"
}

# sip_trace <name>: the phone's SIP trace without its colours.
sip_trace() { sed 's/\x1b\[[0-9;]*m//g' "$work/$1/out.txt" | tr -d '\r'; }

# video_ports <name> <sent|received>: the m=video ports of the messages the
# phone sent or received, in order (its SIP trace).
video_ports() {
  sip_trace "$1" | awk -v mine="$address:${sip_of[$1]}" -v way="$2" '
    /^(UDP|TCP) / { take = way == "sent" ? index($0, mine " ->") > 0 : index($0, "-> " mine) > 0; next }
    take && /^m=video / { printf "%s ", $2 }'
}

# video_rate <name>: baresip's own last status line, "<tx> <rx>" video bit/s.
video_rate() {
  sed 's/\x1b\[[0-9;]*m//g' "$work/$1/out.txt" | tr '\r' '\n' |
    sed -n 's/.*video=\([0-9]*\)\/\([0-9]*\) (bit\/s).*/\1 \2/p' | tail -n 1
}

# rtcp_video <name>: the packets of its last video RTCP report, "<sent> <peer sent>".
rtcp_video() {
  grep -o '"param":"video","rtcp_stats":{"tx":{"sent":[0-9]*,[^}]*},"rx":{"sent":[0-9]*' "$work/$1/events.txt" |
    tail -n 1 | sed 's/.*"tx":{"sent":\([0-9]*\),.*"rx":{"sent":\([0-9]*\)$/\1 \2/'
}

# host_counters: the "stop video session" lines of the host's log,
# "<received> <sent>" each.
host_counters() {
  sed -n 's/.*stop video session : rtp received:\([0-9]*\) sent:\([0-9]*\) .*/\1 \2/p' "$work/logs/sip/sip.log"
}

start_baresip 101 0 1
start_baresip 102 1 1
start_baresip 103 2 0
for n in 101 102 103; do
  wait_for "$work/host.out" "^stream-detected stream=c0000000-0000-4000-8000-000000000$n trunks=2 " 100 ||
    fail "$n did not register"
done

# ---- 1. 101 calls 102: audio first, then the host starts video.
command 101 dial "sip:102@$address:$port"
event 102 CALL_INCOMING || fail "102 did not ring"
command 102 accept
wait_for "$work/host.out" '^routed-call .* media=bound' 100 || fail "the host did not join the call"
wait_for "$work/host.out" '^routed-call trunk=101/[0-9]* peer=102/[0-9]* video=starting' 50 ||
  fail "the host did not start video"
event 101 CALL_RTPESTAB 2 || fail "101 got no video"
event 102 CALL_RTPESTAB 2 || fail "102 got no video"
# Long enough for a sender report of each side.
sleep 7
command 101 hangup
event 102 CALL_CLOSED || fail "102 saw no end of the call"
event 101 CALL_CLOSED || fail "101 saw no end of the call"
wait_for "$work/logs/sip/sip.log" 'stop video session : rtp received:' 50 2 || fail "the host's video streams did not stop"

# 101's INVITE offered video and got port 0; the host's re-INVITE offered
# video, which 101 took (the first ports are the answers').
read -r first_101 reinvite_101 <<<"$(video_ports 101 received)"
[ "$first_101" = 0 ] || fail "101's first answer has video at port $first_101, not 0"
[ "${reinvite_101:-0}" -gt 0 ] || fail "101 got no re-INVITE with video ($(video_ports 101 received))"
read -r _ answer_101 <<<"$(video_ports 101 sent)"
[ "${answer_101:-0}" -gt 0 ] || fail "101 did not take video ($(video_ports 101 sent))"
read -r first_102 reinvite_102 <<<"$(video_ports 102 received)"
[ -z "$first_102" ] || [ "$first_102" -gt 0 ] || fail "the host's INVITE to 102 refused video"
[ "${reinvite_102:-${first_102:-0}}" -gt 0 ] || fail "102 got no re-INVITE with video ($(video_ports 102 received))"

for n in 101 102; do
  read -r tx rx <<<"$(video_rate "$n")"
  [ "${tx:-0}" -gt 0 ] && [ "${rx:-0}" -gt 0 ] || fail "$n's video rate is ${tx:-?}/${rx:-?} bit/s"
  read -r sent peer_sent <<<"$(rtcp_video "$n")"
  [ "${sent:-0}" -gt 10 ] && [ "${peer_sent:-0}" -gt 10 ] || fail "$n's video RTCP: sent ${sent:-?}, peer sent ${peer_sent:-?}"
  echo "host_video_baresip: $n: video ${tx}/${rx} bit/s, RTCP sent $sent, its peer sent $peer_sent"
done
counters=$(host_counters | tr '\n' ' ')
read -r in_1 out_1 in_2 out_2 <<<"$counters"
[ "${in_1:-0}" -gt 10 ] && [ "${out_1:-0}" -gt 10 ] && [ "${in_2:-0}" -gt 10 ] && [ "${out_2:-0}" -gt 10 ] ||
  fail "the host's video streams counted (received sent): $counters"
echo "host_video_baresip: the host's two video streams, received and sent: $counters"

# ---- 2. 101 calls 103, which has no video: its video line stays at port 0.
command 101 dial "sip:103@$address:$port"
event 103 CALL_INCOMING || fail "103 did not ring"
command 103 accept
wait_for "$work/host.out" '^routed-call trunk=101/[0-9]* peer=103/[0-9]* video=starting' 100 ||
  fail "the host did not ask for video on 101's second call"
wait_for "$work/logs/sip/sip.log" 'apply video reanswer : NO video compatible format present' 50 ||
  fail "103's refusal of video was not seen"
sleep 2
ports_103=$(video_ports 103 sent)
for p in $ports_103; do [ "$p" = 0 ] || fail "103 sent a video line at port $p"; done
[ -n "$ports_103" ] || fail "103 answered no video line ($(sip_trace 103 | grep -c '^m='))"
command 103 hangup
event 101 CALL_CLOSED 2 || fail "101 saw no end of the second call"
sed 's/\x1b\[[0-9;]*m//g' "$work/103/out.txt" | grep -q "incoming rtp for 'video'" && fail "103 received video"
echo "host_video_baresip: 103 answered video at port(s) $ports_103 and stayed on audio"

# ---- the stop: nothing live.
for n in 101 102 103; do kill -TERM "${phone_pid[$n]}" 2>/dev/null; done
for n in 101 102 103; do
  for _ in $(seq 1 50); do kill -0 "${phone_pid[$n]}" 2>/dev/null || break; sleep 0.1; done
done
stop_host
trap - EXIT
echo "PASS host_video_baresip"
