#!/usr/bin/env bash
# The browser check of the WebSocket transport: starts sip_interop_ua on
# 127.0.0.1:<port> (UDP and TCP; WebSocket runs on the TCP port) with the
# accounts of browser/accounts.txt, then headless Chromium on
# browser/register.html, where JsSIP registers over ws:// with digest and
# sends a MESSAGE that carries its outcome. The outcome is read from the
# program's output and its packet log, so no browser driver is needed.
# Output goes to <work-dir>/browser_ws/.
#
#   run_browser.sh <port> <ua-binary> <work-dir>
#
# Chromium is $CHROMIUM or chromium on PATH; JsSIP comes from
# browser/node_modules (scripts/install-deps.sh runs npm ci there), so
# nothing is fetched while the check runs.
set -uo pipefail

port=$1
ua=$2
work=$3/browser_ws
here=$(cd "$(dirname "$0")" && pwd)
page_dir=$here/browser
address=127.0.0.1
user=alice
wait_seconds=30

fail() {
  echo "FAIL browser_ws: $*" >&2
  [ -f "$work/ua.out" ] && { echo "---- $work/ua.out (last lines)" >&2; tail -n 30 "$work/ua.out" >&2; }
  # The page's own steps and Chromium's errors, without its D-Bus noise.
  [ -f "$work/chromium.out" ] && {
    echo "---- $work/chromium.out (page steps and errors)" >&2
    grep -e 'browser-check: ' -e ':ERROR:' "$work/chromium.out" | grep -v 'dbus' | tail -n 30 >&2
  }
  exit 1
}

rm -rf "$work"
mkdir -p "$work/logs" "$work/profile"

. "$here/browser_common.sh"
find_chromium
[ -f "$page_dir/node_modules/jssip/dist/jssip.min.js" ] ||
  fail "JsSIP missing: run scripts/install-deps.sh (npm ci in interop/browser)"
password=$(awk -v u="$user" '$1 == u { print $2; exit }' "$page_dir/accounts.txt")
[ -n "$password" ] || fail "no account '$user' in $page_dir/accounts.txt"

# Trace: packet log (0x20), frame dumps (0x2000), transport lines and warnings (0x808).
"$ua" --accounts "$page_dir/accounts.txt" "$address" "$port" udp,tcp "$work/logs" 0x2828 >"$work/ua.out" 2>&1 &
ua_pid=$!
program_pid=$ua_pid
trap stop_all EXIT
wait_ready "$work/ua.out" "$ua_pid" "user agent"

chromium_flags
flags+=(--enable-logging=stderr --v=0)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
url="file://$page_dir/register.html?port=$port&user=$user&password=$password"
setsid "$chromium" "${flags[@]}" "$url" >"$work/chromium.out" 2>&1 </dev/null &
browser_pid=$!

# The page sends its MESSAGE once registered (or once refused), then
# unregisters and stops, which closes the WebSocket; it says "done" once
# the closing handshake is over.
deadline=$((SECONDS + wait_seconds))
while [ "$SECONDS" -lt "$deadline" ]; do
  grep -q -e 'browser-check: done' -e 'browser-check: failed' "$work/chromium.out" && break
  kill -0 "$ua_pid" 2>/dev/null || fail "user agent ended during the check"
  kill -0 "$browser_pid" 2>/dev/null || fail "chromium ended during the check"
  sleep 0.1
done
outcome=$(sed -n 's/^MESSAGE from=[^ ]* body=\(.*\) at [0-9.]*$/\1/p' "$work/ua.out" | head -n 1)

stop_all
trap - EXIT
wait "$ua_pid"
ua_status=$?
[ "$ua_status" -eq 0 ] || fail "user agent exited with $ua_status"

[ -n "$outcome" ] || fail "no MESSAGE from the page within $wait_seconds s"
[ "$outcome" = "browser-check registered user=$user" ] || fail "the page reported: $outcome"
grep -q "^MESSAGE from=$user body=" "$work/ua.out" || fail "the MESSAGE is not from $user"
grep -q "^REGISTERED user=$user " "$work/ua.out" || fail "no REGISTERED line for $user"
grep -q "^UNREGISTERED user=$user" "$work/ua.out" || fail "the page's unregistration was not seen"
failed=$(grep -o 'browser-check: failed[^"]*' "$work/chromium.out" | head -n 1)
[ -z "$failed" ] || fail "page: $failed"
grep -q 'browser-check: done' "$work/chromium.out" || fail "the page did not finish within $wait_seconds s"
grep -q 'WS CLOSE RECEIVED' "$work/logs/ua.log" || fail "no close frame from the browser in the log"

# From the packet log: every SIP message went over WS; the first REGISTER
# was challenged (401 with a Digest challenge), a later one carried the
# Digest answer and got 200; the MESSAGE got 200.
awk '
  /\[(SEND|RECV)\] / {
    flush()
    dir = ($0 ~ /\[SEND\]/) ? "SEND" : "RECV"
    split($0, f, /\] /); split(f[2], w, " "); transport = w[1]
    start = ""; cseq = ""; auth = 0; challenge = 0; next
  }
  start == "" && /^(SIP\/2\.0 [0-9]+|[A-Z]+ sip:)/ { start = $0 }
  /^CSeq:/ { cseq = $3 }
  /^Authorization: *Digest / { auth = 1 }
  /^WWW-Authenticate: *Digest / { challenge = 1 }
  function flush() {
    if (start == "") return
    sub(/\r$/, "", start); sub(/\r$/, "", cseq)
    if (transport != "WS") { print "over " transport ": " start; bad = 1 }
    if (cseq == "REGISTER" && dir == "RECV") { registers++; if (auth) answered = registers }
    if (cseq == "REGISTER" && dir == "SEND" && start ~ /^SIP\/2\.0 401/ && challenge && registers == 1 && !answered) challenged = 1
    if (cseq == "REGISTER" && dir == "SEND" && start ~ /^SIP\/2\.0 200/ && answered && !ok) ok = registers
    if (cseq == "MESSAGE" && dir == "SEND" && start ~ /^SIP\/2\.0 200/) message_ok = 1
    start = ""
  }
  END {
    flush()
    if (bad) exit 1
    if (!challenged) { print "the first REGISTER got no 401 with a Digest challenge"; exit 1 }
    if (!answered) { print "no REGISTER with a Digest answer"; exit 1 }
    if (!ok) { print "no 200 for the answered REGISTER"; exit 1 }
    if (!message_ok) { print "no 200 for the MESSAGE"; exit 1 }
    printf "%d REGISTERs over WS: 401, then 200 with Digest; MESSAGE 200\n", registers
  }' "$work/logs/trn.log" >"$work/packets.txt" || fail "$(cat "$work/packets.txt")"

echo "PASS browser_ws: $(cat "$work/packets.txt"); page: $outcome; closed cleanly"
