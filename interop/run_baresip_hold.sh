#!/usr/bin/env bash
# baresip inside calls with sip_interop_ua: starts the user agent on
# 127.0.0.1:<port> over UDP and baresip headless on the port above (as
# run_baresip_call.sh does, its command interface two further up). baresip
# dials sip:ok@, puts the call on hold, resumes it and hangs up: the
# program's leg logs the hold, the resume and the BYE. Then it dials
# sip:hangup@, whose leg ends the call with BYE a second after the ACK, and
# baresip reports that call closed by the peer. Output goes to
# <work-dir>/baresip_hold_udp/.
#
#   run_baresip_hold.sh <port> <ua-binary> <work-dir>
scenario=baresip_hold_udp
baresip_seconds=60
source "$(dirname "$0")/baresip_ctrl_common.sh" "$@"

source "$(dirname "$0")/baresip_command.sh"

# wait_line <regex> <what>: a line of the program's output, within 10 s.
wait_line() {
  for _ in $(seq 1 100); do
    grep -q -E "$1" "$work/ua.out" && return 0
    kill -0 "$baresip_pid" 2>/dev/null || fail "baresip ended before $2"
    sleep 0.1
  done
  fail "no $2"
}

command dial "sip:ok@$address:$port"
wait_line '^CALL ack ' "ACK of the call to ok"
sleep 0.3
command hold
wait_line '^CALL hold call-id=[^ ]* state=Connected INVITE ' "hold"
sleep 0.3
command resume
wait_line '^CALL resume call-id=[^ ]* state=Connected INVITE ' "resume"
sleep 0.3
command hangup
wait_line '^CALL disconnected call-id=[^ ]* state=Disconnected BYE ' "BYE from baresip"
sleep 0.3

command dial "sip:hangup@$address:$port"
wait_line '^CALL hangup call-id=' "hang-up of the call to hangup"
sleep 1

# baresip quits on SIGTERM, and the user agent stops clean.
quit_and_check_ua

# The first call's steps in order: hold, resume, then baresip's BYE.
steps=$(awk '/^CALL (hold|resume|disconnected) / { printf "%s ", $2 }' "$work/ua.out")
[ "$steps" = "hold resume disconnected " ] || fail "steps of the call to ok: $steps"

# baresip's side: the BYE of the second call came to it and it closed the call.
sed 's/\x1b\[[0-9;]*m//g' "$work/baresip.out" | tr -d '\r' >"$work/baresip.txt"
grep -q '^BYE sip:bob' "$work/baresip.txt" || fail "baresip saw no BYE"
grep -q -i 'hangup@.*\(closed\|terminated\)\|\(closed\|terminated\).*hangup@' "$work/baresip.txt" ||
  fail "baresip reports no call closed by the peer"
echo "PASS baresip_hold_udp: $steps; $summary"
