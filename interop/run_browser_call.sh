#!/usr/bin/env bash
# A browser phone calls "echo" through the host program: headless Chromium
# runs browser/call.html, where JsSIP registers over ws:// as 103 (digest)
# and calls echo, which the host serves itself (SERVED_CALLS = echo). The
# browser offers UDP/TLS/RTP/SAVPF with ICE and a DTLS fingerprint; the
# call's leg answers with ICE-lite and DTLS-SRTP, and the browser's own
# 440 Hz sine comes back to it: getStats shows inbound packets and audio
# energy, and an analyser on the received track finds 440 Hz. The page
# holds the call (the audio stops coming in), resumes it (it comes in
# again), hangs up, and sends its outcome in a MESSAGE, found in the host's
# packet log. Output goes to <work-dir>/browser_call/.
#
#   run_browser_call.sh <port> <build-dir> <work-dir>
#
# Ports: the host's SIP on <port> (UDP, and TCP with WebSocket), its
# public-channel listener four above.
#
# Everything runs in a network namespace of its own holding only loopback
# (unshare -rn), so ICE finds no other address and no packet leaves the
# machine. Chromium leaves loopback out of the addresses it gathers ICE
# candidates on; --allow-loopback-in-peer-connection is its switch that
# puts it back in, so the browser's candidates (and our ICE-lite answers)
# are on 127.0.0.1. Without user namespaces the check is skipped (exit 77).
set -uo pipefail

port=$1
build=$2
work=$3/browser_call
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
page_dir=$here/browser
address=127.0.0.1
pc_port=$((port + 4))
user=103
frequency=440
wait_seconds=60

fail() {
  echo "FAIL browser_call: $*" >&2
  for f in "$work"/host.out "$work"/host.err; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 30 "$f" >&2; }
  done
  [ -f "$work/chromium.out" ] && {
    echo "---- $work/chromium.out (page steps and errors)" >&2
    grep -e 'browser-check: ' -e ':ERROR:' "$work/chromium.out" | grep -v 'dbus' | tail -n 40 >&2
  }
  exit 1
}

if [ -z "${BROWSER_CALL_NETNS:-}" ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "SKIP browser_call: no network namespace could be made (unshare -rn)" >&2
    exit 77
  fi
  BROWSER_CALL_NETNS=1 exec unshare -rn "$0" "$@"
fi
ip link set lo up || fail "loopback would not come up in the namespace"

rm -rf "$work"
mkdir -p "$work/logs" "$work/data" "$work/profile"
. "$here/browser_common.sh"
find_chromium
[ -f "$page_dir/node_modules/jssip/dist/jssip.min.js" ] ||
  fail "JsSIP missing: run scripts/install-deps.sh (npm ci in interop/browser)"

# The fake microphone: a sine, 48 kHz mono.
python3 - "$work/sine.wav" "$frequency" <<'PY' || fail "no sine file"
import math, struct, sys, wave
rate, hz = 48000, int(sys.argv[2])
w = wave.open(sys.argv[1], "wb")
w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * hz * i / rate))) for i in range(rate * 10)))
PY

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$work/settings.conf" <<SETTINGS
SIP_ADDRESS = $address
SIP_PORT = $port
SIP_ENABLE_TCP = 1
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
  <gate type="sip" guid="5d2b7c10-4e3a-4f21-9b6c-1a2b3c4d5e71">
    <property key="name" value="local"/>
    <property key="regtype" value="1"/>
    <stream type="sip" guid="a0000000-0000-4000-8000-000000000103">
      <property key="name" value="browser 103"/>
      <property key="regtype" value="1"/>
      <property key="enabled" value="1"/>
      <property key="username" value="$user"/>
      <property key="password" value="$password"/>
      <property key="trunkcount" value="2"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
  </gate>
</ipconfig>
CONFIG
chmod 600 "$work/config.xml"

SIP_HOST_NO_INSTALL=1 SIP_HOST_BUILD=$build \
  bash "$root/scripts/run-host.sh" --settings "$work/settings.conf" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
program_pid=$host_pid
trap stop_all EXIT
for _ in $(seq 1 200); do
  grep -q '^ready ' "$work/host.out" && break
  kill -0 "$host_pid" 2>/dev/null || fail "host program ended before it was ready"
  sleep 0.05
done
grep -q '^ready ' "$work/host.out" || fail "host program not ready"

chromium_flags
flags+=(--use-fake-device-for-media-stream --use-fake-ui-for-media-stream
       --use-file-for-fake-audio-capture="$work/sine.wav" --autoplay-policy=no-user-gesture-required
       --allow-loopback-in-peer-connection --enable-logging=stderr --v=0)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
url="file://$page_dir/call.html?port=$port&user=$user&password=$password&target=echo&report=check"
setsid "$chromium" "${flags[@]}" "$url" >"$work/chromium.out" 2>&1 </dev/null &
browser_pid=$!

# Once the call is up, a stranger sends RTP of the call's format to the
# leg's media port from an address no ICE check passed: dropped and counted
# as unchecked, never heard.
strangers=5
stranger_sent=
deadline=$((SECONDS + wait_seconds))
while [ "$SECONDS" -lt "$deadline" ]; do
  grep -q -e 'browser-check: done' -e 'browser-check: failed' "$work/chromium.out" && break
  kill -0 "$host_pid" 2>/dev/null || fail "host program ended during the check"
  kill -0 "$browser_pid" 2>/dev/null || fail "chromium ended during the check"
  if [ -z "$stranger_sent" ] && grep -q 'browser-check: heard peak' "$work/chromium.out"; then
    media_port=$(awk '/\[(SEND|RECV)\] /{ send = /\[SEND\]/ } send && /^m=audio / { print $2; exit }' \
      "$work/logs/sip/trn.log")
    [ -n "$media_port" ] || fail "no media port in the leg's answer"
    python3 - "$media_port" "$strangers" <<'PY' || fail "the stranger's packets were not sent"
import socket, struct, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(count):
    s.sendto(struct.pack("!BBHII", 0x80, 0, i, i * 160, 0x5157) + bytes(160), ("127.0.0.1", port))
PY
    stranger_sent=1
  fi
  sleep 0.2
done
sleep 0.5
stop_all
trap - EXIT
wait "$host_pid"
host_status=$?
[ "$host_status" -eq 0 ] || fail "host program exited with $host_status"
grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"

failed=$(grep -o 'browser-check: failed.*' "$work/chromium.out" | head -n 1)
[ -z "$failed" ] || fail "page: $failed"
grep -q 'browser-check: done' "$work/chromium.out" || fail "the page did not finish within $wait_seconds s"
outcome=$(grep -rho 'browser-check call [^"]*' "$work/logs" | head -n 1)
[ -n "$outcome" ] || fail "no MESSAGE with the outcome in the host's log"
case $outcome in "browser-check call ok "*) ;; *) fail "the page reported: $outcome" ;; esac
peak=$(sed -n 's/.* peak=\([0-9]*\) .*/\1/p' <<<"$outcome")
[ "${peak:-0}" -ge $((frequency - 30)) ] && [ "${peak:-0}" -le $((frequency + 30)) ] ||
  fail "the browser heard ${peak:-nothing} Hz, not its own $frequency Hz"

# The leg's answers, from the host's packet log: the first to the INVITE,
# then one to each re-INVITE (hold, resume), all ICE-lite with DTLS-SRTP on
# one port (rtcp-mux) and a host candidate on loopback; the BYE came from
# the browser.
awk '
  /\[(SEND|RECV)\] / { flush(); dir = ($0 ~ /\[SEND\]/) ? "SEND" : "RECV"; start = ""; cseq = ""; body = ""; next }
  start == "" { start = $0; sub(/\r$/, "", start); next }
  /^CSeq:/ { cseq = $3; sub(/\r$/, "", cseq) }
  { sub(/\r$/, ""); body = body "\n" $0 }
  function flush() {
    if (dir == "RECV" && start ~ /^INVITE /) invites++
    if (dir == "RECV" && start ~ /^BYE /) bye = 1
    if (dir != "SEND" || start !~ /^SIP\/2\.0 200/ || cseq != "INVITE" || body !~ /m=audio/) { start = ""; return }
    start = ""
    answers++
    need["m=audio [0-9]+ UDP/TLS/RTP/SAVPF "] = 1; need["a=ice-lite"] = 1; need["a=ice-ufrag:"] = 1
    need["a=ice-pwd:"] = 1; need["a=fingerprint:sha-256 "] = 1; need["a=setup:passive"] = 1; need["a=rtcp-mux"] = 1
    need["a=candidate:[^ ]+ 1 UDP [0-9]+ 127\\.0\\.0\\.1 [0-9]+ typ host"] = 1
    for (n in need) if (body !~ n) { print "an answer lacks " n; bad = 1 }
  }
  END {
    flush()
    if (bad) exit 1
    if (invites < 3) { print "INVITEs seen: " invites " (wanted the call, hold and resume)"; exit 1 }
    if (answers < 3) { print "answers with SDP: " answers; exit 1 }
    if (!bye) { print "no BYE from the browser"; exit 1 }
    printf "%d INVITEs answered with ICE-lite and DTLS-SRTP", invites
  }' "$work/logs/sip/trn.log" >"$work/answers.txt" || fail "$(cat "$work/answers.txt")"
# Every message to the browser went on its WebSocket connection: one
# source port for all it sent, the one everything went back to.
ports=$(sed -n 's/.*\[RECV\] WS [0-9]* Bytes FROM 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/logs/sip/trn.log" | sort -u)
[ "$(wc -l <<<"$ports")" = 1 ] || fail "the browser spoke from more than one port: $ports"
sent_to=$(sed -n 's/.*\[SEND\] WS [0-9]* Bytes TO 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/logs/sip/trn.log" | sort -u)
[ "$sent_to" = "$ports" ] || fail "messages to the browser went to ports $sent_to, not its connection's $ports"
# The stream's record at its close: keyed by DTLS, media both ways, nothing
# dropped as unauthenticated, only the stranger's packets as unchecked.
counters=$(grep -h -o 'stream rtp-audio-stream : received=.*' "$work"/logs/sip/*.log | head -n 1)
[ -n "$counters" ] || fail "no counters of the call's stream in the host's log"
read -r received sent unauthenticated unchecked srtp < <(sed -n \
  's/.*received=\([0-9]*\) sent=\([0-9]*\) refused=[0-9]* unauthenticated=\([0-9]*\) unchecked=\([0-9]*\) srtp=\([a-z]*\).*/\1 \2 \3 \4 \5/p' \
  <<<"$counters")
[ "$srtp" = yes ] || fail "the call's stream was not keyed: $counters"
[ "${received:-0}" -gt 200 ] && [ "${sent:-0}" -gt 200 ] || fail "too little media: $counters"
[ -n "$stranger_sent" ] || fail "the stranger's packets were never sent"
[ "$unauthenticated" = 0 ] && [ "$unchecked" = "$strangers" ] ||
  fail "wanted nothing unauthenticated and the $strangers stranger's packets unchecked: $counters"

# No ICE password in the host's logs, the packet log included.
leaked=$(grep -rh 'a=ice-pwd:' "$work/logs" | grep -v 'a=ice-pwd:\*\*\*' | head -n 1)
[ -z "$leaked" ] || fail "an ICE password in the host's log: $leaked"

# The host's side: the call was served, looped, and ended by the browser.
grep -q '^served-call .* number=echo media=looped' "$work/host.out" || fail "the host did not loop the audio"
events=$(sed -n 's/^trunk-event .* event=\([0-9]*\) .*$/\1/p' "$work/host.out" | tr '\n' ' ')
grep -q '103 102 .*101' <<<"$events" || fail "host events: $events (wanted 103, 102, ..., 101)"
echo "PASS browser_call: $(cat "$work/answers.txt"); $outcome; stream received=$received sent=$sent unchecked=$unchecked (the stranger's); host events $events"
