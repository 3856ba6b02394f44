#!/usr/bin/env bash
# baresip calls sip_interop_ua: starts the user agent on 127.0.0.1:<port>
# over UDP, runs baresip headless (its own config folder, no audio modules,
# G.711 for its offer, an account that does not register) on the port
# above with its TCP command interface two further up, dials sip:ok@ the user
# agent through that interface, and checks that the call is established on
# both sides and that the call session's states come in order. baresip
# hangs up as it quits. Output goes to <work-dir>/baresip_call_udp/.
#
#   run_baresip_call.sh <port> <ua-binary> <work-dir>
scenario=baresip_call_udp
baresip_seconds=30
source "$(dirname "$0")/baresip_ctrl_common.sh" "$@"

# One command, a netstring of JSON, on the command interface.
json="{\"command\":\"dial\",\"params\":\"sip:ok@$address:$port\",\"token\":\"call-1\"}"
command_sent=no
for _ in $(seq 1 50); do
  if { exec 3<>"/dev/tcp/$address/$ctrl_port"; } 2>/dev/null; then
    printf '%d:%s,' "${#json}" "$json" >&3
    command_sent=yes
    sleep 0.3
    exec 3>&-
    break
  fi
  kill -0 "$baresip_pid" 2>/dev/null || fail "baresip ended"
  sleep 0.1
done
[ "$command_sent" = yes ] || fail "baresip's command interface did not open"

for _ in $(seq 1 100); do
  grep -q '^CALL ack ' "$work/ua.out" && break
  kill -0 "$baresip_pid" 2>/dev/null || fail "baresip ended"
  sleep 0.1
done
grep -q '^CALL ack ' "$work/ua.out" || fail "the call was not acknowledged"
sleep 0.5

# baresip quits on SIGTERM, hanging up, and the user agent stops clean.
quit_and_check_ua

# The session's states as its leg saw them, in order: offered while
# NewCall, answered, then the ACK while Connected (the report of the 180's
# send may come at any point after the offer).
states=$(awk '/^CALL / { sub(/^state=/, "", $4); printf "%s:%s ", $2, $4 }' "$work/ua.out")
echo "$states" >"$work/states.txt"
grep -q -E '^offered:NewCall established:(Alerting|Connected) ack:Connected ' <<<"$(sed 's/ringing-sent:[A-Za-z]* //' <<<"$states")" ||
  fail "session states: $states"
grep -q 'ringing-sent:' <<<"$states" || fail "no 180 reported sent: $states"

# baresip's side: it reports the call established.
sed 's/\x1b\[[0-9;]*m//g' "$work/baresip.out" | tr -d '\r' >"$work/baresip.txt"
grep -q -i 'call established' "$work/baresip.txt" || fail "baresip reports no established call"
echo "PASS baresip_call_udp: $states; $summary"
