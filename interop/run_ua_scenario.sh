#!/usr/bin/env bash
# Runs one user-agent scenario: starts sip_interop_ua on 127.0.0.1:<port>,
# runs SIPp against it and checks SIPp's result and the stack events the
# program wrote. Output goes to <work-dir>/<scenario>/.
#
#   run_ua_scenario.sh <scenario> <port> <ua-transports> <ua-binary> <work-dir>
set -uo pipefail

scenario=$1
port=$2
transports=$3
ua=$4
work=$5/$scenario
here=$(cd "$(dirname "$0")" && pwd)
address=127.0.0.1
client_port=$((port + 1))

fail() {
  echo "FAIL $scenario: $*" >&2
  for f in "$work"/ua.out "$work"/sipp.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

command -v sipp >/dev/null || fail "sipp not found (Debian package sip-tester)"
rm -rf "$work"
mkdir -p "$work/logs"

# ua_call_*: SIPp is the called peer on the port above the user agent's,
# and the user agent places one INVITE to it once it listens.
# ua_reg_*: the built-in registrar serves the accounts of accounts.txt.
ua_args=("$address" "$port" "$transports" "$work/logs" 0x20)
sipp_peer_pid=
case "$scenario" in
  ua_reg_*)
    ua_args=(--accounts "$here/accounts.txt" "${ua_args[@]}")
    ;;
  ua_out_*)
    # The call goes through a client call session; SIPp is the callee.
    sipp_transport=u1
    outcall=(udp hangup - -)
    case "$scenario" in
      ua_out_udp)        peer_scenario=out_answer_uas.xml ;;
      ua_out_tcp)        peer_scenario=out_answer_uas.xml; sipp_transport=t1; outcall=(tcp hangup - -) ;;
      ua_out_auth_udp)   peer_scenario=out_auth_uas.xml; outcall=(udp hangup alice wonderland) ;;
      ua_out_busy_udp)   peer_scenario=busy_uas.xml ;;
      ua_out_cancel_udp) peer_scenario=out_cancel_uas.xml; outcall=(udp cancel - -) ;;
      *) fail "unknown scenario" ;;
    esac
    (cd "$work" && exec sipp -sf "$here/$peer_scenario" -nostdin -i "$address" -p "$client_port" -m 1 -t "$sipp_transport" \
        -timeout 30s -timeout_error -trace_err -error_file "$work/sipp_errors.log" \
        -trace_msg -message_file "$work/sipp_messages.log") >"$work/sipp.out" 2>&1 &
    sipp_peer_pid=$!
    sleep 0.3
    ua_args=(--outcall "${outcall[@]}" "${ua_args[@]}" call OUTCALL "$address" "$client_port")
    ;;
  ua_call_*)
    case "$scenario" in
      ua_call_silent_udp) peer_scenario=silent_uas.xml ;;
      ua_call_busy_udp)   peer_scenario=busy_uas.xml ;;
      ua_call_options_udp) peer_scenario=options_uas.xml ;;
      ua_call_dialog_udp) peer_scenario=dialog_rr_uas.xml ;;
      *) fail "unknown scenario" ;;
    esac
    (cd "$work" && exec sipp -sf "$here/$peer_scenario" -nostdin -i "$address" -p "$client_port" -m 1 -t u1 -nr \
        -timeout 30s -timeout_error -trace_err -error_file "$work/sipp_errors.log" \
        -trace_msg -message_file "$work/sipp_messages.log") >"$work/sipp.out" 2>&1 &
    sipp_peer_pid=$!
    sleep 0.3
    method=INVITE
    [ "$scenario" = ua_call_options_udp ] && method=OPTIONS
    [ "$scenario" = ua_call_dialog_udp ] && method=DIALOG
    ua_args+=(call "$method" "$address" "$client_port")
    ;;
esac

"$ua" "${ua_args[@]}" >"$work/ua.out" 2>&1 &
ua_pid=$!

stop_ua() {
  if kill -0 "$ua_pid" 2>/dev/null; then
    kill -TERM "$ua_pid"
    for _ in $(seq 1 100); do kill -0 "$ua_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if [ -n "$sipp_peer_pid" ] && kill -0 "$sipp_peer_pid" 2>/dev/null; then kill -TERM "$sipp_peer_pid"; fi
}
trap stop_ua EXIT

for _ in $(seq 1 100); do
  grep -q '^ready$' "$work/ua.out" && break
  kill -0 "$ua_pid" 2>/dev/null || fail "user agent ended before it listened"
  sleep 0.05
done
grep -q '^ready$' "$work/ua.out" || fail "user agent not ready"

calls=3
case "$scenario" in ua_busy_* | ua_reg_* | ua_in_noack_* | ua_in_dialog_* | ua_in_glare_*) calls=1 ;; esac
sipp_common=(-nostdin -i "$address" -p "$client_port" -timeout 30s -timeout_error -m "$calls" -r 10
             -trace_err -error_file "$work/sipp_errors.log" -trace_msg -message_file "$work/sipp_messages.log")
case "$scenario" in
  ua_ok_udp)     sipp_args=(-sn uac -s ok -t u1 -d 100) ;;
  ua_ok_tcp)     sipp_args=(-sn uac -s ok -t t1 -d 100) ;;
  ua_cancel_udp) sipp_args=(-sf "$here/cancel_uac.xml" -t u1) ;;
  ua_cancel_tcp) sipp_args=(-sf "$here/cancel_uac.xml" -t t1) ;;
  # -nr: SIPp repeats nothing itself, so every repeat comes from the stack.
  ua_busy_udp)   sipp_args=(-sf "$here/busy_uac.xml" -t u1 -nr) ;;
  ua_busy_tcp)   sipp_args=(-sf "$here/busy_once_uac.xml" -t t1) ;;
  ua_busy_noack_udp) sipp_args=(-sf "$here/busy_noack_uac.xml" -t u1 -nr -timeout 50s) ;;
  ua_late_udp)   sipp_args=(-sf "$here/late_uac.xml" -t u1 -nr) ;;
  ua_options_udp) sipp_args=(-sf "$here/options_uac.xml" -t u1 -d 0) ;;
  ua_reg_udp)    sipp_args=(-sf "$here/register_uac.xml" -t u1) ;;
  ua_reg_tcp)    sipp_args=(-sf "$here/register_uac.xml" -t t1) ;;
  ua_reg_errors_udp) sipp_args=(-sf "$here/register_errors_uac.xml" -t u1) ;;
  ua_reg_stale_udp) sipp_args=(-sf "$here/register_stale_uac.xml" -t u1 -timeout 50s) ;;
  ua_in_sdp_udp) sipp_args=(-sf "$here/call_sdp_uac.xml" -t u1) ;;
  ua_in_sdp_tcp) sipp_args=(-sf "$here/call_sdp_uac.xml" -t t1) ;;
  ua_in_nosdp_udp) sipp_args=(-sf "$here/call_nosdp_uac.xml" -t u1) ;;
  ua_in_nosdp_tcp) sipp_args=(-sf "$here/call_nosdp_uac.xml" -t t1) ;;
  ua_in_noack_udp) sipp_args=(-sf "$here/call_noack_uac.xml" -t u1 -nr -timeout 50s) ;;
  ua_in_cancel_late_udp) sipp_args=(-sf "$here/call_cancel_late_uac.xml" -t u1) ;;
  ua_in_cancel_late_tcp) sipp_args=(-sf "$here/call_cancel_late_uac.xml" -t t1) ;;
  ua_in_dialog_udp) sipp_args=(-sf "$here/in_dialog_uac.xml" -t u1) ;;
  ua_in_glare_udp) sipp_args=(-sf "$here/in_glare_uac.xml" -t u1) ;;
  ua_call_* | ua_out_*) sipp_args=() ;;
  *) fail "unknown scenario" ;;
esac

if [ -n "$sipp_peer_pid" ]; then
  wait "$sipp_peer_pid"
  sipp_status=$?
  sipp_peer_pid=
else
  (cd "$work" && sipp "$address:$port" "${sipp_common[@]}" "${sipp_args[@]}") >"$work/sipp.out" 2>&1
  sipp_status=$?
fi
[ "$sipp_status" -eq 0 ] || fail "sipp exited with $sipp_status (some call failed)"
# Late events (a retransmission, a transaction's end) still reach the log.
sleep 0.3

stop_ua
trap - EXIT
wait "$ua_pid"
ua_status=$?
[ "$ua_status" -eq 0 ] || fail "user agent exited with $ua_status"
summary=$(grep '^stopped ' "$work/ua.out") || fail "user agent left no summary"
live=$(sed -n 's/.* live=\(-\{0,1\}[0-9]*\).*/\1/p' <<<"$summary")
[ "$live" = 0 ] || fail "user agent left live blocks behind: $summary"
failures=$(sed -n 's/.*send-failures=\([0-9]*\).*/\1/p' <<<"$summary")
[ "$failures" -eq 0 ] || fail "user agent failed to send $failures answers"

# Start lines of SIPp's message trace, each after its time in seconds of
# the day.
trace_lines() {
  awk '/^-----------/ { split($3, t, ":"); at = t[1] * 3600 + t[2] * 60 + t[3] }
       /^(SIP\/2\.0 [0-9]|[A-Z]+ sip:)/ { printf "%.6f %s\n", at, $0 }' "$work/sipp_messages.log"
}

# count <kind> <method> <status>: stack events of that kind, method, status
count() { grep -c "^EVENT $1 $2 $3 " "$work/ua.out"; }
expect() {
  local got
  got=$(count "$1" "$2" "$3")
  [ "$got" -eq "$4" ] || fail "$4 events '$1 $2 $3' expected, $got seen"
}
case "$scenario" in
  ua_ok_udp | ua_ok_tcp)
    expect message INVITE 0 "$calls"
    # The ACK of a 200 belongs to no transaction.
    expect unknown_trn ACK 0 "$calls"
    expect message ACK 0 0
    expect message BYE 0 "$calls"
    ;;
  ua_cancel_udp | ua_cancel_tcp)
    expect message INVITE 0 "$calls"
    expect message CANCEL 0 "$calls"
    # The ACK of the 487 ends in its invite transaction.
    expect message ACK 0 0
    expect unknown_trn ACK 0 0
    [ "$(grep -c 'SIP/2.0 487' "$work/sipp_messages.log")" -ge "$calls" ] || fail "no 487 in SIPp's trace"
    ;;
  ua_busy_udp)
    expect message INVITE 0 1
    expect message ACK 0 0
    expect unknown_trn ACK 0 0
    # The 486 and its repeats 0.5, 1, 2 and 4 s apart (the stack's timer
    # ticks every 100 ms), then the ACK, then nothing more.
    trace_lines | awk '
      $2 == "SIP/2.0" && $3 == "486" { if (acked) bad = "a 486 after the ACK"; t[n++] = $1 }
      $2 == "ACK" { acked = 1 }
      END {
        if (bad != "") { print bad; exit 1 }
        if (n != 5) { print n " responses 486 instead of 5"; exit 1 }
        if (!acked) { print "no ACK sent"; exit 1 }
        split("0.5 1 2 4", gap, " ")
        for (i = 1; i < n; ++i) {
          d = t[i] - t[i - 1] - gap[i]
          if (d < -0.15 || d > 0.15) { printf "repeat %d came %.3f s after the one before\n", i, t[i] - t[i - 1]; exit 1 }
        }
        printf "486 at"; for (i = 0; i < n; ++i) printf " %.3f", t[i] - t[0]; print " s"
      }' >"$work/timing.txt" || fail "$(cat "$work/timing.txt")"
    ;;
  ua_busy_noack_udp)
    # With no ACK at all the 486 repeats (0.5, 1, 2, 4, then every 4 s)
    # until TIMER_H ends the transaction 32 s after the first.
    expect message INVITE 0 1
    expect message ACK 0 0
    timer_at=$(sed -n 's/^EVENT timer INVITE 0 .* TIMER_H at \([0-9.]*\)$/\1/p' "$work/ua.out")
    [ -n "$timer_at" ] || fail "no TIMER_H event"
    trace_lines | awk -v timer_at="$timer_at" '
      $2 == "SIP/2.0" && $3 == "486" { t[n++] = $1 }
      END {
        if (n < 10 || n > 12) { print n " responses 486, expected 10 to 12"; exit 1 }
        for (i = 0; i < n; ++i) if (t[i] - t[0] > timer_at - t[0] + 0.05) { print "a 486 after TIMER_H"; exit 1 }
        d = timer_at - t[0] - 32
        if (d < -0.15 || d > 0.5) { printf "TIMER_H %.3f s after the first 486\n", timer_at - t[0]; exit 1 }
        printf "%d responses 486, TIMER_H at %.3f s\n", n, timer_at - t[0]
      }' >"$work/timing.txt" || fail "$(cat "$work/timing.txt")"
    ;;
  ua_busy_tcp)
    expect message INVITE 0 1
    expect message ACK 0 0
    [ "$(grep -c 'SIP/2.0 486' "$work/sipp_messages.log")" -eq 1 ] || fail "the 486 was repeated over TCP"
    ;;
  ua_call_silent_udp)
    # The INVITE and its repeats 0.5, 1, 2 and 4 s apart, then TIMER_B 10 s
    # after the first.
    expect tx INVITE 0 5
    timer_at=$(sed -n 's/^EVENT timer INVITE 0 .* TIMER_B at \([0-9.]*\)$/\1/p' "$work/ua.out")
    [ -n "$timer_at" ] || fail "no TIMER_B event"
    trace_lines | awk -v timer_at="$timer_at" '
      $2 == "INVITE" { t[n++] = $1 }
      END {
        if (n != 5) { print n " INVITEs instead of 5"; exit 1 }
        split("0.5 1 2 4", gap, " ")
        for (i = 1; i < n; ++i) {
          d = t[i] - t[i - 1] - gap[i]
          if (d < -0.15 || d > 0.15) { printf "repeat %d came %.3f s after the one before\n", i, t[i] - t[i - 1]; exit 1 }
        }
        d = timer_at - t[0] - 10
        if (d < -0.15 || d > 0.25) { printf "TIMER_B %.3f s after the INVITE\n", timer_at - t[0]; exit 1 }
        printf "INVITE at"; for (i = 0; i < n; ++i) printf " %.3f", t[i] - t[0]
        printf " s, TIMER_B at %.3f s\n", timer_at - t[0]
      }' >"$work/timing.txt" || fail "$(cat "$work/timing.txt")"
    ;;
  ua_options_udp)
    expect message OPTIONS 0 "$calls"
    expect tx OPTIONS 200 "$calls"
    ;;
  ua_call_options_udp)
    expect tx OPTIONS 0 1
    expect message OPTIONS 200 1
    ;;
  ua_call_busy_udp)
    expect message INVITE 486 1
    expect tx ACK 0 1
    # The ACK carries the INVITE's branch and the 486's To tag.
    block() { awk -v start="$1" '/^-----------/ { on = 0 } index($0, start) == 1 { on = 1 } on' "$work/sipp_messages.log"; }
    invite_branch=$(block "INVITE sip:" | sed -n 's/^Via:.*branch=\([^;]*\).*/\1/p' | head -n 1)
    busy_tag=$(block "SIP/2.0 486" | sed -n 's/^To:.*tag=\([^;]*\).*/\1/p' | head -n 1)
    ack_branch=$(block "ACK sip:" | sed -n 's/^Via:.*branch=\([^;]*\).*/\1/p' | head -n 1)
    ack_tag=$(block "ACK sip:" | sed -n 's/^To:.*tag=\([^;]*\).*/\1/p' | head -n 1)
    [ -n "$invite_branch" ] && [ "$ack_branch" = "$invite_branch" ] || fail "ACK branch '$ack_branch', INVITE branch '$invite_branch'"
    [ -n "$busy_tag" ] && [ "$ack_tag" = "$busy_tag" ] || fail "ACK To tag '$ack_tag', 486 To tag '$busy_tag'"
    ;;
  ua_call_dialog_udp)
    # SIPp checked the ACK and the BYE; the dialog saw its steps in order.
    steps=$(sed -n 's/^DIALOG \([a-z-]*\).*/\1/p' "$work/ua.out" | tr '\n' ' ')
    [ "$steps" = "invite-sent answered established ack-sent bye-sent ended " ] || fail "dialog steps: $steps"
    grep -q '^DIALOG ended status=200$' "$work/ua.out" || fail "the BYE was not answered with 200"
    expect message INVITE 200 1
    expect message BYE 200 1
    ;;
  ua_out_udp | ua_out_tcp | ua_out_auth_udp)
    # SIPp checked the INVITE, the ACK and the BYE; the caller's leg saw its
    # steps in order.
    steps=$(sed -n 's/^OUTCALL \([a-z-]*\).*/\1/p' "$work/ua.out" | tr '\n' ' ')
    want="ringing established ack-sent "
    [ "$scenario" = ua_out_auth_udp ] || want="trying $want"
    [ "$steps" = "$want" ] || fail "caller steps: $steps"
    expect message INVITE 200 1
    expect message BYE 200 1
    if [ "$scenario" = ua_out_auth_udp ]; then
      expect message INVITE 407 1
      expect tx INVITE 0 2
      # The digest response (RFC 2617, qop auth) for the password the
      # caller was given.
      md5() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }
      credentials=$(grep -m 1 '^Proxy-Authorization:' "$work/sipp_messages.log" | tr -d '\r')
      field() { sed -n "s/.* $1=\"\{0,1\}\([^\",]*\).*/\1/p" <<<"$credentials"; }
      ha1=$(md5 "alice:interop:wonderland")
      ha2=$(md5 "INVITE:$(field uri)")
      expected=$(md5 "$ha1:$(field nonce):$(field nc):$(field cnonce):auth:$ha2")
      [ "$(field response)" = "$expected" ] || fail "digest response $(field response), expected $expected: $credentials"
    fi
    ;;
  ua_out_busy_udp)
    expect message INVITE 486 1
    expect tx ACK 0 1
    grep -q '^OUTCALL disconnected call-id=[^ ]* state=Disconnected SIP/2.0 486 ' "$work/ua.out" ||
      fail "the caller's leg was not told of the 486"
    ;;
  ua_out_cancel_udp)
    expect message INVITE 487 1
    expect message CANCEL 200 1
    ! grep -q '^OUTCALL established ' "$work/ua.out" || fail "the cancelled call was established"
    grep -q '^OUTCALL ringing ' "$work/ua.out" || fail "the caller's leg heard no ringing"
    ;;
  ua_reg_udp | ua_reg_tcp)
    # Register, refresh, query, remove: one challenge, four answers 200.
    expect message REGISTER 0 5
    expect tx REGISTER 401 1
    expect tx REGISTER 200 4
    sipp_transport=UDP
    [ "$scenario" = ua_reg_tcp ] && sipp_transport=TCP
    # The three 200s that carry the binding name SIPp's port (the removal
    # has no Contact, which the scenario checks).
    contacts=$(awk '/^-----------/ { on = 0 } /^SIP\/2\.0 200/ { on = 1 } on && /^Contact:/' "$work/sipp_messages.log" | tr -d '\r')
    [ "$(grep -c . <<<"$contacts")" -eq 3 ] || fail "3 answers with a Contact expected: $contacts"
    wrong=$(grep -v -E "^Contact: <sip:alice@127\.0\.0\.1:$client_port;transport=$sipp_transport>(;expires=[0-9]+)? *\$" <<<"$contacts")
    [ -z "$wrong" ] || fail "Contact not SIPp's: $wrong"
    # Registered and refreshed (the query changes nothing), then removed.
    registered=$(grep '^REGISTERED ' "$work/ua.out")
    [ "$(grep -c -E '^REGISTERED user=alice sessions=1 contact=[^ ]+ sip:alice@127\.0\.0\.1(:[0-9]+)? at ' <<<"$registered")" -eq 2 ] ||
      fail "2 REGISTERED lines for alice expected: $registered"
    if [ "$scenario" = ua_reg_udp ]; then
      # Over UDP the contact text names the registered contact.
      [ "$(grep -c " sip:alice@127\.0\.0\.1:$client_port at " <<<"$registered")" -eq 2 ] || fail "contact text: $registered"
    fi
    unregistered=$(grep '^UNREGISTERED ' "$work/ua.out")
    grep -q -E '^UNREGISTERED user=alice sessions=0 reason=unregister_request at ' <<<"$unregistered" &&
      [ "$(grep -c . <<<"$unregistered")" -eq 1 ] || fail "one UNREGISTERED (unregister_request) expected: $unregistered"
    [ "$(grep -E '^(REGISTERED|UNREGISTERED) ' "$work/ua.out" | tail -n 1 | cut -d' ' -f1)" = UNREGISTERED ] ||
      fail "UNREGISTERED before the last REGISTERED"
    # One record per change: the registration, the refresh, the ended one.
    records="$work/logs/records.xml"
    [ "$(grep -c . "$records")" -eq 3 ] || fail "3 records expected in $records"
    grep -q 'acc="alice"' <(head -n 1 "$records") && grep -q 'expires="120"' <(head -n 1 "$records") ||
      fail "first record: $(head -n 1 "$records")"
    grep -q 'expires="0"' <(tail -n 1 "$records") && ! grep -q -E 'expires="[1-9]' <(tail -n 1 "$records") ||
      fail "the last record does not end the registration: $(tail -n 1 "$records")"
    ;;
  ua_reg_stale_udp)
    # Register; the stale refresh challenged, answered, accepted; remove.
    expect message REGISTER 0 5
    expect tx REGISTER 401 2
    expect tx REGISTER 200 3
    nonces=$(sed -n 's/^WWW-Authenticate:.* nonce="\([0-9a-fA-F]*\)".*/\1/p' "$work/sipp_messages.log")
    [ "$(sort -u <<<"$nonces" | grep -c .)" -eq 2 ] || fail "the stale challenge does not carry a new nonce: $nonces"
    [ "$(grep -c -E '^REGISTERED user=alice sessions=1 ' "$work/ua.out")" -eq 2 ] ||
      fail "2 REGISTERED lines expected: $(grep '^REGISTERED ' "$work/ua.out")"
    unregistered=$(grep '^UNREGISTERED ' "$work/ua.out")
    grep -q -E '^UNREGISTERED user=alice sessions=0 reason=unregister_request at ' <<<"$unregistered" &&
      [ "$(grep -c . <<<"$unregistered")" -eq 1 ] || fail "one UNREGISTERED (unregister_request) expected: $unregistered"
    ;;
  ua_reg_errors_udp)
    # The wrong password challenged again, the answer without uri refused.
    expect message REGISTER 0 3
    expect tx REGISTER 401 2
    expect tx REGISTER 400 1
    expect tx REGISTER 200 0
    ! grep -q -E '^(REGISTERED|UNREGISTERED) ' "$work/ua.out" || fail "a registration changed: $(grep -E '^(UN)?REGISTERED ' "$work/ua.out")"
    [ ! -s "$work/logs/records.xml" ] || fail "records written: $(cat "$work/logs/records.xml")"
    # The mismatch warning shows neither the password nor the response it
    # expected, which would answer the live nonce.
    md5() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }
    password=$(awk '$1 == "alice" { print $2 }' "$here/accounts.txt")
    nonce=$(sed -n 's/^WWW-Authenticate:.* nonce="\([0-9a-fA-F]*\)".*/\1/p' "$work/sipp_messages.log" | head -n 1)
    expected=$(md5 "$(md5 "alice:127.0.0.1:$password"):$nonce:$(md5 "REGISTER:sip:$address:$port")")
    grep -q 'authorization token did not match' "$work"/logs/*.log || fail "no mismatch warning in the log"
    ! grep -q -e "$password" -e "$expected" "$work"/logs/*.log || fail "the log shows the password or the expected response"
    ;;
  ua_in_sdp_udp | ua_in_sdp_tcp | ua_in_nosdp_udp | ua_in_nosdp_tcp)
    expect message INVITE 0 "$calls"
    expect unknown_trn ACK 0 "$calls"
    expect message BYE 0 "$calls"
    # Each call's leg saw offered, established, ack, disconnected in turn
    # (the report of the 180's send may come at any point after the offer);
    # without SDP in the INVITE the ACK's answer established it.
    established_by=200
    [[ $scenario == ua_in_nosdp_* ]] && established_by=ACK
    steps=$(awk '/^CALL / && $2 != "ringing-sent" { id = $3; s[id] = s[id] $2 " " } END { for (id in s) print s[id] }' "$work/ua.out" | sort | uniq -c)
    [ "$(grep -c '^CALL ringing-sent ' "$work/ua.out")" -eq "$calls" ] || fail "not one 180 reported sent per call"
    [ "$(grep -c . <<<"$steps")" -eq 1 ] && grep -q -E "^ *$calls offered established ack disconnected $" <<<"$steps" ||
      fail "leg steps per call: $steps"
    if [ "$established_by" = ACK ]; then
      [ "$(grep -c '^CALL established .* ACK sip:' "$work/ua.out")" -eq "$calls" ] || fail "not established by the ACK"
    else
      [ "$(grep -c '^CALL established .* SIP/2.0 200' "$work/ua.out")" -eq "$calls" ] || fail "not established by our 200"
    fi
    [ "$(grep -c '^CALL disconnected call-id=[^ ]* state=Disconnected BYE ' "$work/ua.out")" -eq "$calls" ] ||
      fail "the BYE did not end each call"
    trying=$(grep -c '^SIP/2.0 100' "$work/sipp_messages.log")
    if [[ $scenario == *_tcp ]]; then
      [ "$trying" -eq 0 ] || fail "100 Trying over TCP"
    else
      [ "$trying" -ge "$calls" ] || fail "no 100 Trying over UDP"
    fi
    ;;
  ua_in_noack_udp)
    # The 200 and six repeats at 0, 0.5, 1.5, 3.5, 7.5, 11.5, 15.5 s (a pass
    # every 250 ms), the BYE at 16 s.
    trace_lines | awk '
      $2 == "SIP/2.0" && $3 == "200" && !bye { t[n++] = $1 }
      $2 == "BYE" { bye = $1 }
      END {
        if (n != 7) { print n " responses 200 before the BYE instead of 7"; exit 1 }
        if (!bye) { print "no BYE"; exit 1 }
        split("0.5 1.5 3.5 7.5 11.5 15.5", at, " ")
        for (i = 1; i < n; ++i) {
          d = t[i] - t[0] - at[i]
          if (d < -0.1 || d > 0.4) { printf "repeat %d came %.3f s after the first\n", i, t[i] - t[0]; exit 1 }
        }
        d = bye - t[0] - 16
        if (d < -0.1 || d > 0.5) { printf "BYE %.3f s after the first 200\n", bye - t[0]; exit 1 }
        printf "200 at"; for (i = 0; i < n; ++i) printf " %.3f", t[i] - t[0]
        printf " s, BYE at %.3f s\n", bye - t[0]
      }' >"$work/timing.txt" || fail "$(cat "$work/timing.txt")"
    grep -q '^CALL disconnected call-id=[^ ]* state=Disconnected SIP/2.0 408 ' "$work/ua.out" ||
      fail "the leg was not told of the 408"
    ;;
  ua_in_cancel_late_udp | ua_in_cancel_late_tcp)
    expect message CANCEL 0 "$calls"
    expect message BYE 0 "$calls"
    ! grep -q '^SIP/2.0 487' "$work/sipp_messages.log" || fail "a 487 after the 200"
    [ "$(grep -c '^CALL disconnected call-id=[^ ]* state=Disconnected BYE ' "$work/ua.out")" -eq "$calls" ] &&
      [ "$(grep -c '^CALL disconnected ' "$work/ua.out")" -eq "$calls" ] || fail "a call ended by other than its BYE"
    ;;
  ua_in_dialog_udp)
    # SIPp checked every answer; the leg heard the hold, the digit and the
    # MESSAGE, and the call ended with SIPp's BYE.
    grep -q '^CALL hold call-id=[^ ]* state=Connected INVITE ' "$work/ua.out" || fail "the leg heard no hold"
    grep -q '^CALL dtmf call-id=[^ ]* digit=5 duration=160$' "$work/ua.out" || fail "the leg heard no digit 5"
    grep -q '^CALL message call-id=[^ ]* state=Connected MESSAGE ' "$work/ua.out" || fail "the leg heard no MESSAGE"
    grep -q '^CALL disconnected call-id=[^ ]* state=Disconnected BYE ' "$work/ua.out" || fail "the BYE did not end the call"
    expect message FROBNICATE 0 1
    ;;
  ua_in_glare_udp)
    # Our re-INVITE went twice: refused 491 once, then answered 200.
    [ "$(grep -c '^CALL reinvite-sent ' "$work/ua.out")" -eq 2 ] || fail "not two re-INVITEs sent"
    grep -q '^CALL reestablished call-id=[^ ]* state=Connected SIP/2.0 491 ' "$work/ua.out" || fail "no 491 to ours"
    grep -q '^CALL reestablished call-id=[^ ]* state=Connected SIP/2.0 200 ' "$work/ua.out" || fail "no 200 to ours"
    [ "$(grep -c '^SIP/2.0 491' "$work/sipp_messages.log")" -ge 1 ] || fail "SIPp's re-INVITE was not refused"
    ! grep -q -E '^CALL (hold|resume) ' "$work/ua.out" || fail "SIPp's crossing re-INVITE reached the leg"
    grep -q '^CALL disconnected call-id=[^ ]* state=Disconnected BYE ' "$work/ua.out" || fail "the BYE did not end the call"
    ;;
  ua_late_udp)
    # Each INVITE is handed up once; its repeat 300 ms later is answered by
    # the transaction with the last provisional response.
    expect message INVITE 0 "$calls"
    expect unknown_trn ACK 0 "$calls"
    expect message BYE 0 "$calls"
    [ "$(grep -c '^INVITE sip:late' "$work/sipp_messages.log")" -eq $((2 * calls)) ] || fail "SIPp did not repeat the INVITEs"
    [ "$(grep -c '^SIP/2.0 180' "$work/sipp_messages.log")" -eq $((2 * calls)) ] || fail "not one 180 per INVITE"
    ;;
esac
if [[ $scenario == *_tcp ]]; then
  # A reliable transport carries every message once, in both directions.
  repeated=$(awk '/^-----------/ { key = ""; first = "" }
                 /^(SIP\/2\.0 [0-9]|[A-Z]+ sip:)/ { first = $0 }
                 /^(Call-ID|CSeq|Via):/ { key = key "|" $0 }
                 /^Content-Length:/ && first != "" { if (seen[first key]++) print first }' "$work/sipp_messages.log")
  [ -z "$repeated" ] || fail "retransmitted over TCP: $repeated"
fi
echo "PASS $scenario: $summary"
