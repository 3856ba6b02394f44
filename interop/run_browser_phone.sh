#!/usr/bin/env bash
# A browser phone calls a desk phone through the host program: baresip
# registers as 102 (plain RTP, a 1100 Hz sine as its microphone, answering
# by itself) and headless Chromium runs browser/call.html with JsSIP over
# ws:// as 103 (a 440 Hz sine). The browser calls 102: the host places the
# call on 102's trunk and joins the two legs, DTLS-SRTP on the browser's
# side and plain RTP on baresip's; the browser hears 1100 Hz (its
# analyser), holds, resumes and hangs up, and baresip's recording holds the
# browser's 440 Hz. Then 102 calls the browser, which answers on its
# WebSocket connection: once the browser hangs up, once baresip does.
# Output goes to <work-dir>/browser_phone/.
#
#   run_browser_phone.sh <port> <build-dir> <work-dir>
#
# Ports: the host's SIP on <port> (UDP, and TCP with WebSocket), its
# public-channel listener one above, baresip's SIP two above (TLS three
# above), its command interface four above; baresip's RTP on 25486-25489
# inside the check's own network namespace (unshare -rn, loopback only;
# skipped with exit 77 when none can be made). Chromium gathers its ICE
# candidates on loopback through --allow-loopback-in-peer-connection.
set -uo pipefail

port=$1
build=$2
work=$3/browser_phone
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
page_dir=$here/browser
address=127.0.0.1
pc_port=$((port + 1))
phone_port=$((port + 2))
ctrl_port=$((port + 4))
browser_hz=440
phone_hz=1100
wait_seconds=60

fail() {
  echo "FAIL browser_phone: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/baresip.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 25 "$f" >&2; }
  done
  for f in "$work"/chromium*.out; do
    [ -f "$f" ] && { echo "---- $f (page steps and errors)" >&2;
      grep -e 'browser-check: ' -e ':ERROR:' "$f" | grep -v dbus | sed 's/, source: .*//' | tail -n 25 >&2; }
  done
  exit 1
}

if [ -z "${BROWSER_PHONE_NETNS:-}" ]; then
  if ! unshare -rn true 2>/dev/null; then
    echo "SKIP browser_phone: no network namespace could be made (unshare -rn)" >&2
    exit 77
  fi
  BROWSER_PHONE_NETNS=1 exec unshare -rn "$0" "$@"
fi
ip link set lo up || fail "loopback would not come up in the namespace"

rm -rf "$work"
mkdir -p "$work/logs" "$work/data" "$work/baresip/dump"
. "$here/browser_common.sh"
find_chromium
command -v baresip >/dev/null || fail "baresip not found (Debian package baresip-core)"
modules=/usr/lib/baresip/modules
for m in account g711 menu ctrl_tcp ausine sndfile alsa; do
  [ -f "$modules/$m.so" ] || fail "no $modules/$m.so"
done
[ -f "$page_dir/node_modules/jssip/dist/jssip.min.js" ] ||
  fail "JsSIP missing: run scripts/install-deps.sh (npm ci in interop/browser)"

python3 - "$work/sine.wav" "$browser_hz" <<'PY' || fail "no sine file"
import math, struct, sys, wave
rate, hz = 48000, int(sys.argv[2])
w = wave.open(sys.argv[1], "wb")
w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * hz * i / rate))) for i in range(rate * 10)))
PY

pw102=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
pw103=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
stream() {  # <number> <password>
  cat <<STREAM
    <stream type="sip" guid="c0000000-0000-4000-8000-000000000$1">
      <property key="name" value="phone $1"/>
      <property key="regtype" value="1"/>
      <property key="enabled" value="1"/>
      <property key="username" value="$1"/>
      <property key="password" value="$2"/>
      <property key="trunkcount" value="2"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
STREAM
}
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<ipconfig>'
  echo '  <gate type="sip" guid="5d2b7c10-4e3a-4f21-9b6c-1a2b3c4d5e78">'
  echo '    <property key="name" value="local"/>'
  echo '    <property key="regtype" value="1"/>'
  stream 102 "$pw102"
  stream 103 "$pw103"
  echo '  </gate>'
  echo '</ipconfig>'
} >"$work/config.xml"
chmod 600 "$work/config.xml"
cat >"$work/settings.conf" <<SETTINGS
SIP_ADDRESS = $address
SIP_PORT = $port
SIP_ENABLE_TCP = 1
TRACE_FLAGS = 0x23
LOG_FOLDER = $work/logs
DATA_FOLDER = $work/data
CONFIG_FILE = $work/config.xml
PC_LISTENER_ADDRESS = $address
PC_LISTENER_PORT = $pc_port
SETTINGS

baresip_pid=
stop_everything() {
  [ -n "$baresip_pid" ] && kill -0 "$baresip_pid" 2>/dev/null && kill -KILL "$baresip_pid"
  stop_all
}
SIP_HOST_NO_INSTALL=1 SIP_HOST_BUILD=$build \
  bash "$root/scripts/run-host.sh" --settings "$work/settings.conf" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
program_pid=$host_pid
trap stop_everything EXIT
for _ in $(seq 1 200); do
  grep -q '^ready ' "$work/host.out" && break
  kill -0 "$host_pid" 2>/dev/null || fail "host program ended before it was ready"
  sleep 0.05
done
grep -q '^ready ' "$work/host.out" || fail "host program not ready"

cat >"$work/baresip/config" <<CONFIG
poll_method		epoll
sip_listen		$address:$phone_port
rtp_ports		25486-25489
net_interface		$address
module_path		$modules
module			g711.so
module			ausine.so
module			alsa.so
module			sndfile.so
module			menu.so
module			ctrl_tcp.so
module_app		account.so
audio_source		ausine,$phone_hz
audio_player		alsa,null
ausrc_srate		48000
ausrc_channels		2
auplay_srate		48000
auplay_channels		2
snd_path		$work/baresip/dump
ctrl_tcp_listen		$address:$ctrl_port
CONFIG
echo "<sip:102@$address:$port;transport=udp>;auth_pass=$pw102;regint=600;answermode=auto" >"$work/baresip/accounts"
baresip -f "$work/baresip" -t 240 </dev/null >"$work/baresip.out" 2>&1 &
baresip_pid=$!
for _ in $(seq 1 100); do
  grep -q '^stream-detected stream=c0000000-0000-4000-8000-000000000102 .*registrations=1' "$work/host.out" && break
  sleep 0.1
done
grep -q '^stream-detected stream=c0000000-0000-4000-8000-000000000102 .*registrations=1' "$work/host.out" ||
  fail "baresip did not register as 102"

source "$(dirname "$0")/baresip_command.sh"

# run_page <name> <query>: Chromium on call.html until the page is done.
run_page() {
  local name=$1 query=$2
  rm -rf "$work/profile"
  mkdir -p "$work/profile"
  chromium_flags
  flags+=(--use-fake-device-for-media-stream --use-fake-ui-for-media-stream
         --use-file-for-fake-audio-capture="$work/sine.wav" --autoplay-policy=no-user-gesture-required
         --allow-loopback-in-peer-connection --enable-logging=stderr --v=0)
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  setsid "$chromium" "${flags[@]}" "file://$page_dir/call.html?port=$port&user=103&password=$pw103&$query" \
    >"$work/chromium_$name.out" 2>&1 </dev/null &
  browser_pid=$!
}
# wait_page <name> [<step> <command> <params>]...: until the page is done;
# each baresip command goes once, when the page has logged its step.
wait_page() {
  local name=$1
  shift
  local out=$work/chromium_$name.out
  local -a steps=() commands=() params=() done_steps=()
  while [ $# -ge 3 ]; do steps+=("$1"); commands+=("$2"); params+=("$3"); done_steps+=(""); shift 3; done
  local deadline=$((SECONDS + wait_seconds)) i
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -q -e 'browser-check: done' -e 'browser-check: failed' "$out" && break
    kill -0 "$host_pid" 2>/dev/null || fail "host program ended during the check"
    for i in "${!steps[@]}"; do
      if [ -z "${done_steps[$i]}" ] && grep -q "browser-check: ${steps[$i]}" "$out"; then
        command "${commands[$i]}" "${params[$i]}"
        done_steps[$i]=1
      fi
    done
    sleep 0.2
  done
  set -- "$name"
  sleep 0.5
  kill -TERM -- "-$browser_pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$browser_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$browser_pid" 2>/dev/null
  browser_pid=
  local failed
  failed=$(grep -o 'browser-check: failed[^"]*' "$out" | head -n 1)
  [ -z "$failed" ] || fail "page $1: $failed"
  grep -q 'browser-check: done' "$out" || fail "page $1 did not finish within $wait_seconds s"
  outcome=$(grep -o 'browser-check: sending MESSAGE: browser-check call ok [^"]*' "$out" | head -n 1)
  outcome=${outcome#browser-check: sending MESSAGE: }
  local peak
  peak=$(sed -n 's/.* peak=\([0-9]*\).*/\1/p' <<<"$outcome")
  [ "${peak:-0}" -ge $((phone_hz - 30)) ] && [ "${peak:-0}" -le $((phone_hz + 30)) ] ||
    fail "page $1: the browser heard ${peak:-nothing} Hz, not baresip's $phone_hz Hz ($outcome)"
}
# The newest recording of what baresip heard holds the browser's sine.
check_recording() {  # <what>
  local heard measured hz ms
  heard=$(ls -t "$work"/baresip/dump/*dec*.wav 2>/dev/null | head -n 1)
  [ -n "$heard" ] || fail "$1: baresip recorded nothing"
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
  [ "$hz" -ge $((browser_hz - 30)) ] && [ "$hz" -le $((browser_hz + 30)) ] ||
    fail "$1: baresip's recording holds $hz Hz over $ms ms, not the browser's $browser_hz Hz"
  heard_text="$hz Hz for $ms ms"
}

# 1. The browser calls 102, holds, resumes and hangs up.
run_page call "target=102&report=check"
wait_page call
first="$outcome"
sleep 1
check_recording "browser to 102"
first_heard=$heard_text

# 2. 102 calls the browser, which answers and hangs up; 3. again, and
# baresip hangs up.
run_page answer "answer=1&hold=0&report=check"
wait_page answer "waiting for a call" dial "sip:103@$address:$port"
second="$outcome"
case "$second" in *ended=local*) ;; *) fail "102 to browser: the browser did not end the call ($second)" ;; esac
sleep 1
check_recording "102 to browser"
second_heard=$heard_text
run_page answer_remote "answer=1&hold=0&hangup=0&report=check"
wait_page answer_remote "waiting for a call" dial "sip:103@$address:$port" \
  "waiting for the far end to hang up" hangup ""
third="$outcome"
case "$third" in *ended=remote*) ;; *) fail "102 to browser: baresip did not end the call ($third)" ;; esac
sleep 1
check_recording "102 to browser, 102 hangs up"
third_heard=$heard_text

# The host's side: the call joined and ended; the stop leaves nothing live.
kill -TERM "$baresip_pid"
for _ in $(seq 1 50); do kill -0 "$baresip_pid" 2>/dev/null || break; sleep 0.1; done
baresip_pid=
stop_all
trap - EXIT
wait "$host_pid"
host_status=$?
[ "$host_status" -eq 0 ] || fail "host program exited with $host_status"
grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"
keyed=$(grep -h -o 'stream rtp-audio-stream : received=.* srtp=yes' "$work"/logs/sip/*.log | wc -l)
[ "$keyed" -ge 1 ] || fail "the browser's leg was not keyed"
plain=$(grep -h -o 'stream rtp-audio-stream : received=.* srtp=no' "$work"/logs/sip/*.log | wc -l)
[ "$plain" -ge 1 ] || fail "baresip's leg was not plain RTP"
leaked=$(grep -rh 'a=ice-pwd:' "$work/logs" | grep -v 'a=ice-pwd:\*\*\*' | head -n 1)
[ -z "$leaked" ] || fail "an ICE password in the host's log: $leaked"
echo "PASS browser_phone: browser to 102: $first, baresip heard $first_heard;" \
  "102 to browser: $second, baresip heard $second_heard; again: $third, baresip heard $third_heard;" \
  "the browser's legs keyed by DTLS, baresip's plain"
