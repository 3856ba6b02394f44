#!/usr/bin/env bash
# The browser check of DTLS-SRTP and ICE-lite, with no SIP: dtls_browser_peer
# offers one of our RTP streams (ICE-lite, actpass, sha-256 fingerprint) and
# serves browser/dtls.html on 127.0.0.1:<port>; headless Chromium answers it
# with a fake microphone playing a 440 Hz sine from a file. The program
# passes when the browser's checks were answered, the handshake completed
# against the browser's fingerprint, the sine came in through SRTP and the
# page saw our tone arrive. Output goes to <work-dir>/browser_dtls/.
#
#   run_browser_dtls.sh <port> <peer-binary> <work-dir>
#
# The program writes the sine file; its media port is on the machine's
# default interface (Chromium leaves loopback out of ICE), so the packets
# still never leave the machine.
set -uo pipefail

port=$1
peer=$2
work=$3/browser_dtls
here=$(cd "$(dirname "$0")" && pwd)
wait_seconds=30

fail() {
  echo "FAIL browser_dtls: $*" >&2
  [ -f "$work/peer.out" ] && { echo "---- $work/peer.out" >&2; tail -n 30 "$work/peer.out" >&2; }
  [ -f "$work/chromium.out" ] && {
    echo "---- $work/chromium.out (page steps and errors)" >&2
    grep -e 'browser-check: ' -e ':ERROR:' "$work/chromium.out" | grep -v 'dbus' | tail -n 30 >&2
  }
  exit 1
}

rm -rf "$work"
mkdir -p "$work/profile"
. "$here/browser_common.sh"
find_chromium

"$peer" "$port" "$here/browser/dtls.html" "$work/sine.wav" "$wait_seconds" >"$work/peer.out" 2>&1 &
peer_pid=$!
program_pid=$peer_pid
trap stop_all EXIT
wait_ready "$work/peer.out" "$peer_pid" "the program"

chromium_flags
flags+=(--use-fake-device-for-media-stream --use-fake-ui-for-media-stream
       --use-file-for-fake-audio-capture="$work/sine.wav" --autoplay-policy=no-user-gesture-required
       --enable-logging=stderr --v=0)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
setsid "$chromium" "${flags[@]}" "http://127.0.0.1:$port/" >"$work/chromium.out" 2>&1 </dev/null &
browser_pid=$!

wait "$peer_pid"
peer_status=$?
stop_all
trap - EXIT
grep -q '^PASS$' "$work/peer.out" && [ "$peer_status" -eq 0 ] || fail "the program reported failure ($peer_status)"
grep '^step: ' "$work/peer.out"
echo "PASS browser_dtls"
