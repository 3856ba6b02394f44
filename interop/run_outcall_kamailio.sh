#!/usr/bin/env bash
# An outgoing call of sip_interop_ua through Kamailio as a challenging proxy.
# Output goes to <work-dir>/outcall_kamailio/.
#
#   run_outcall_kamailio.sh <port> <ua-binary> <work-dir>
#     the user agent on <port>, Kamailio (outcall_kamailio.cfg, foreground)
#     on <port>+1, SIPp as callee (out_proxied_uas.xml) on <port>+2. The
#     user agent's INVITE to Kamailio is challenged with 407, answered with
#     credentials for Kamailio's password, relayed with a Record-Route to
#     SIPp, which answers 200; the ACK and the BYE go back through Kamailio.
set -uo pipefail

port=$1
ua=$2
work=$3/outcall_kamailio
here=$(cd "$(dirname "$0")" && pwd)
address=127.0.0.1
kamailio_port=$((port + 1))
callee_port=$((port + 2))
kamailio_pid=
sipp_pid=
ua_pid=

fail() {
  echo "FAIL outcall_kamailio: $*" >&2
  for f in "$work"/ua.out "$work"/kamailio.out "$work"/sipp.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
}
stop_all() {
  stop_pid "$ua_pid"
  stop_pid "$sipp_pid"
  stop_pid "$kamailio_pid"
}
trap stop_all EXIT

command -v kamailio >/dev/null || fail "kamailio not found (Debian package kamailio)"
command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
rm -rf "$work"
mkdir -p "$work/logs"

kamailio -f "$here/outcall_kamailio.cfg" -DD -E -l "udp:$address:$kamailio_port" -w "$work" \
  -A "CALLEE=\"sip:$address:$callee_port\"" >"$work/kamailio.out" 2>&1 &
kamailio_pid=$!
for _ in $(seq 1 100); do
  ss -H -lun "sport = :$kamailio_port" 2>/dev/null | grep -q . && break
  kill -0 "$kamailio_pid" 2>/dev/null || fail "kamailio ended at start"
  sleep 0.1
done
ss -H -lun "sport = :$kamailio_port" | grep -q . || fail "kamailio did not start"

(cd "$work" && exec sipp -sf "$here/out_proxied_uas.xml" -nostdin -i "$address" -p "$callee_port" -m 1 -t u1 \
    -timeout 30s -timeout_error -trace_err -error_file "$work/sipp_errors.log" \
    -trace_msg -message_file "$work/sipp_messages.log") >"$work/sipp.out" 2>&1 &
sipp_pid=$!
sleep 0.3

"$ua" --outcall udp hangup alice kam-secret "$address" "$port" udp "$work/logs" 0x80 \
  call OUTCALL "$address" "$kamailio_port" >"$work/ua.out" 2>&1 &
ua_pid=$!

wait "$sipp_pid"
sipp_status=$?
sipp_pid=
[ "$sipp_status" -eq 0 ] || fail "sipp exited with $sipp_status (the call failed)"
sleep 0.3

kill -TERM "$ua_pid"
wait "$ua_pid"
ua_status=$?
ua_pid=
[ "$ua_status" -eq 0 ] || fail "user agent exited with $ua_status"
summary=$(grep '^stopped ' "$work/ua.out") || fail "user agent left no summary"
live=$(sed -n 's/.* live=\(-\{0,1\}[0-9]*\).*/\1/p' <<<"$summary")
[ "$live" = 0 ] || fail "user agent left live blocks behind: $summary"

steps=$(sed -n 's/^OUTCALL \([a-z-]*\).*/\1/p' "$work/ua.out" | tr '\n' ' ')
# Kamailio's transaction answers the INVITE with 100 Trying.
[ "$steps" = "trying ringing established ack-sent " ] || fail "caller steps: $steps"
# Kamailio's view: the challenge, the INVITE with credentials, then the ACK
# and the BYE of the dialog.
grep -q 'OUTCALL-KAM challenge cseq=1$' "$work/kamailio.out" || fail "Kamailio challenged nothing"
grep -q -E 'OUTCALL-KAM INVITE cseq=2 credentials=[1-9]' "$work/kamailio.out" || fail "no INVITE with credentials"
grep -q 'OUTCALL-KAM ACK cseq=2 ' "$work/kamailio.out" || fail "the ACK did not follow the route"
# The BYE carries the dialog's credentials again.
grep -q -E 'OUTCALL-KAM BYE cseq=3 credentials=[1-9]' "$work/kamailio.out" || fail "the BYE did not follow the route"
echo "PASS outcall_kamailio: $summary"
