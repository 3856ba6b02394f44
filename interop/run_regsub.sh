#!/usr/bin/env bash
# The register and subscribe sessions of sip_interop_ua against real peers.
# Output goes to <work-dir>/regsub_<which>/.
#
#   run_regsub.sh kamailio <port> <ua-binary> <work-dir>
#     Kamailio (regsub_kamailio.cfg, foreground) on <port>, the user agent on
#     <port>+1 registering alice there: a 401 answered, the too-short
#     interval answered 423 and retried with Kamailio's minimum (40 s), the
#     refresh 20 s later, a new Via branch for every REGISTER (Kamailio's
#     log), keep-alive packets every 3 s, the binding in `kamcmd ul.dump`,
#     and gone from it after the un-REGISTER the user agent sends as it stops.
#
#   run_regsub.sh subscribe <port> <ua-binary> <work-dir>
#     the user agent on <port> with subscriptions in challenge mode; SIPp as
#     subscriber on <port>+1 (subscribe_uac.xml): 401, SUBSCRIBE with
#     [authentication], 200, NOTIFY answered, refresh, NOTIFY answered, an
#     un-SUBSCRIBE with a foreign From tag answered 481, un-SUBSCRIBE 200.
#     Then SIPp on <port>+2 (subscribe_silent_uac.xml) subscribes and leaves
#     once accepted: the NOTIFY goes unanswered and ends the subscription
#     when its transaction times out.
set -uo pipefail

which=$1
port=$2
ua=$3
work=$4/regsub_$which
here=$(cd "$(dirname "$0")" && pwd)
address=127.0.0.1
kamailio_pid=
ua_pid=

fail() {
  echo "FAIL regsub_$which: $*" >&2
  for f in "$work"/ua.out "$work"/kamailio.out "$work"/sipp*.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

ctl_dir=
stop_all() {
  if [ -n "$ua_pid" ] && kill -0 "$ua_pid" 2>/dev/null; then
    kill -TERM "$ua_pid"
    for _ in $(seq 1 100); do kill -0 "$ua_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ -n "$kamailio_pid" ] && kill -0 "$kamailio_pid" 2>/dev/null; then
    kill -TERM "$kamailio_pid"
    for _ in $(seq 1 100); do kill -0 "$kamailio_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "$ctl_dir" ] && rm -rf "$ctl_dir"
}
trap stop_all EXIT

# Waits until the pattern is in the file (seconds, tenths).
wait_for() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq 1 $((seconds * 10))); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

count_of() { grep -c -- "$2" "$1" 2>/dev/null || true; }

rm -rf "$work"
mkdir -p "$work/logs"

start_ua() {
  "$ua" "$@" >"$work/ua.out" 2>&1 &
  ua_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^ready$' "$work/ua.out" && return 0
    kill -0 "$ua_pid" 2>/dev/null || fail "user agent ended before it listened"
    sleep 0.05
  done
  fail "user agent not ready"
}

# SIGTERM, then the exit status, the summary line and no live blocks.
stop_ua() {
  kill -TERM "$ua_pid"
  wait "$ua_pid"
  local status=$?
  ua_pid=
  [ "$status" -eq 0 ] || fail "user agent exited with $status"
  local summary live
  summary=$(grep '^stopped ' "$work/ua.out") || fail "user agent left no summary"
  live=$(sed -n 's/.* live=\(-\{0,1\}[0-9]*\).*/\1/p' <<<"$summary")
  [ "$live" = 0 ] || fail "user agent left live blocks behind: $summary"
}

case "$which" in
kamailio)
  command -v kamailio >/dev/null || fail "kamailio not found (Debian package kamailio)"
  command -v kamcmd >/dev/null || fail "kamcmd not found (Debian package kamailio)"
  ua_port=$((port + 1))
  # A socket path must stay short: it lives in a folder of its own in /tmp.
  ctl_dir=$(mktemp -d /tmp/regsub-kamailio.XXXXXX)
  ctl="unix:$ctl_dir/ctl"
  kamailio -f "$here/regsub_kamailio.cfg" -DD -E -l "udp:$address:$port" -w "$work" \
    -A "CTL_SOCKET=\"$ctl\"" >"$work/kamailio.out" 2>&1 &
  kamailio_pid=$!
  for _ in $(seq 1 100); do
    [ -S "$ctl_dir/ctl" ] && kamcmd -s "$ctl" core.version >/dev/null 2>&1 && break
    kill -0 "$kamailio_pid" 2>/dev/null || fail "kamailio ended at start"
    sleep 0.1
  done
  kamcmd -s "$ctl" core.version >/dev/null 2>&1 || fail "kamailio did not start"

  # 20 s asked for: raised to the session's floor of 30, below Kamailio's 40.
  start_ua --register "alice:kam-secret@$address:$port" --register-expires 20 --keep-alive 3 \
    "$address" "$ua_port" udp "$work/logs" 0x80
  wait_for "$work/ua.out" '^REGSUB registered ' 10 || fail "not registered"
  grep -q '^REGSUB registered .* granted=40$' "$work/ua.out" || fail "granted interval is not Kamailio's 40 s"
  kamcmd -s "$ctl" ul.dump >"$work/ul-registered.txt" 2>&1
  grep -q "sip:alice@$address:$ua_port" "$work/ul-registered.txt" || fail "no binding in ul.dump"
  # The refresh, 20 s before the 40 s run out.
  for _ in $(seq 1 300); do
    [ "$(count_of "$work/ua.out" '^REGSUB registered ')" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(count_of "$work/ua.out" '^REGSUB registered ')" -ge 2 ] || fail "no refresh within 30 s"
  stop_ua
  grep -q '^REGSUB unregistered ' "$work/ua.out" || fail "no un-registration"
  kamcmd -s "$ctl" ul.dump >"$work/ul-unregistered.txt" 2>&1
  grep -q "sip:alice@$address:$ua_port" "$work/ul-unregistered.txt" && fail "binding still in ul.dump"

  # Kamailio's view: a 423 for 30 s, the retry with 40, every REGISTER a
  # branch of its own, the un-REGISTER with Contact *.
  grep 'REGSUB-KAM REGISTER' "$work/kamailio.out" >"$work/registers.txt"
  grep -q 'expires=30 ' "$work/registers.txt" || fail "no REGISTER asking 30 s"
  grep -q 'expires=40 ' "$work/registers.txt" || fail "no REGISTER retried with 40 s"
  grep -q 'refused cseq=' "$work/kamailio.out" || fail "Kamailio refused nothing (no 423)"
  grep -q 'expires=0 contact=\*' "$work/registers.txt" || fail "no un-REGISTER with Contact *"
  requests=$(wc -l <"$work/registers.txt")
  branches=$(sed -n 's/.* branch=\([^ ]*\).*/\1/p' "$work/registers.txt" | sort -u | wc -l)
  cseqs=$(sed -n 's/.*cseq=\([0-9]*\).*/\1/p' "$work/registers.txt" | sort -u | wc -l)
  [ "$requests" -ge 6 ] || fail "only $requests REGISTER requests reached Kamailio"
  [ "$branches" = "$cseqs" ] || fail "$cseqs REGISTER requests but $branches branches"
  # A 3 s period on the session manager's 1 s tick: one about every 4 s.
  keep_alives=$(cat "$work/logs/"*.log | grep -c -- "KEEP-ALIVE to $address:$port")
  [ "$keep_alives" -ge 4 ] || fail "only $keep_alives keep-alive packets"
  echo "PASS regsub_kamailio: $requests REGISTER requests, $branches branches, $keep_alives keep-alives"
  ;;
subscribe)
  command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
  start_ua --accounts "$here/accounts.txt" --subscribe 1 "$address" "$port" udp "$work/logs" 0x80
  sipp_common=(-nostdin -i "$address" -timeout 60s -timeout_error -m 1 -t u1
               -trace_err -trace_msg)
  (cd "$work" && sipp "$address:$port" "${sipp_common[@]}" -p $((port + 1)) -sf "$here/subscribe_uac.xml" \
      -error_file "$work/sipp_errors.log" -message_file "$work/sipp_messages.log") >"$work/sipp.out" 2>&1 ||
    fail "subscriber scenario failed"
  (cd "$work" && sipp "$address:$port" "${sipp_common[@]}" -p $((port + 2)) -sf "$here/subscribe_silent_uac.xml" \
      -error_file "$work/sipp_silent_errors.log" \
      -message_file "$work/sipp_silent_messages.log") >"$work/sipp_silent.out" 2>&1 ||
    fail "silent subscriber scenario failed"
  wait_for "$work/ua.out" '^REGSUB subscribe-timeout ' 40 || fail "the unanswered NOTIFY did not end its subscription"
  stop_ua
  [ "$(count_of "$work/ua.out" '^REGSUB subscribed ')" = 3 ] || fail "expected three acceptances"
  [ "$(count_of "$work/ua.out" '^REGSUB notify-response .* status=200$')" = 2 ] || fail "expected two answered NOTIFY"
  grep -q '^REGSUB unsubscribed .* by=request$' "$work/ua.out" || fail "no un-subscription"
  echo "PASS regsub_subscribe"
  ;;
*)
  fail "unknown check $which"
  ;;
esac
trap - EXIT
stop_all
exit 0
