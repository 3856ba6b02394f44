#!/usr/bin/env bash
# Registers Debian's baresip with the built-in registrar of sip_interop_ua:
# starts the user agent on 127.0.0.1:<port> over UDP with the accounts of
# accounts.txt, runs baresip headless (its own config folder, only the
# account module, no audio) as alice on the port above, and checks that it
# registers with digest, is still registered after its refresh more than
# 31 s later (the nonce it was first given has expired by then, so a
# refresh with the old credentials must be challenged as stale), and
# unregisters when it quits. Output goes to <work-dir>/baresip_reg_udp/.
#
#   run_baresip.sh <port> <ua-binary> <work-dir>
set -uo pipefail

port=$1
ua=$2
work=$3/baresip_reg_udp
here=$(cd "$(dirname "$0")" && pwd)
address=127.0.0.1
client_port=$((port + 1))
user=alice
# The refresh comes at 9/10 of the interval granted: 34.2 s.
interval=38

fail() {
  echo "FAIL baresip_reg_udp: $*" >&2
  for f in "$work"/ua.out "$work"/baresip.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

command -v baresip >/dev/null || fail "baresip not found (Debian package baresip-core)"
modules=/usr/lib/baresip/modules
[ -f "$modules/account.so" ] || fail "no $modules/account.so"
password=$(awk -v user="$user" '$1 == user { print $2 }' "$here/accounts.txt")
[ -n "$password" ] || fail "no account $user in accounts.txt"
rm -rf "$work"
mkdir -p "$work/logs" "$work/baresip"

cat >"$work/baresip/config" <<EOF
poll_method		epoll
sip_listen		$address:$client_port
module_path		$modules
module_app		account.so
EOF
echo "<sip:$user@$address:$port;transport=udp>;auth_pass=$password;regint=$interval" >"$work/baresip/accounts"

"$ua" --accounts "$here/accounts.txt" "$address" "$port" udp "$work/logs" 0x20 >"$work/ua.out" 2>&1 &
ua_pid=$!
baresip_pid=

stop() {
  if [ -n "$baresip_pid" ] && kill -0 "$baresip_pid" 2>/dev/null; then kill -KILL "$baresip_pid"; fi
  if kill -0 "$ua_pid" 2>/dev/null; then
    kill -TERM "$ua_pid"
    for _ in $(seq 1 100); do kill -0 "$ua_pid" 2>/dev/null || break; sleep 0.1; done
  fi
}
trap stop EXIT

for _ in $(seq 1 100); do
  grep -q '^ready$' "$work/ua.out" && break
  kill -0 "$ua_pid" 2>/dev/null || fail "user agent ended before it listened"
  sleep 0.05
done
grep -q '^ready$' "$work/ua.out" || fail "user agent not ready"

# -s writes baresip's SIP trace; -t ends it should the script not.
baresip -f "$work/baresip" -s -t 70 </dev/null >"$work/baresip.out" 2>&1 &
baresip_pid=$!

# The first registration, then the refresh.
for _ in $(seq 1 500); do
  [ "$(grep -c "^REGISTERED user=$user " "$work/ua.out")" -ge 2 ] && break
  kill -0 "$baresip_pid" 2>/dev/null || fail "baresip ended"
  sleep 0.1
done
cp "$work/ua.out" "$work/ua-registered.out"
registered=$(grep "^REGISTERED user=$user " "$work/ua-registered.out")
[ "$(grep -c . <<<"$registered")" -ge 2 ] || fail "fewer than 2 REGISTERED lines in 50 s or more"
# The refresh renews the one binding: same Call-ID, still one session.
[ "$(sed -n 1,2p <<<"$registered" | sed 's/ at [0-9.]*$//' | sort -u | grep -c "sessions=1 contact=")" -eq 1 ] ||
  fail "the refresh is not the first registration renewed: $registered"
! grep -q '^UNREGISTERED ' "$work/ua-registered.out" || fail "unregistered before the refresh: $(grep '^UNREGISTERED ' "$work/ua-registered.out")"
sed -n 1,2p <<<"$registered" | awk '
  { t[NR] = $NF }
  END {
    gap = t[2] - t[1]
    if (gap < 0) gap += 86400
    if (gap < 31) { printf "refresh %.3f s after the registration, not over 31 s\n", gap; exit 1 }
    printf "refreshed %.3f s after the registration\n", gap
  }' >"$work/timing.txt" || fail "$(cat "$work/timing.txt")"

# baresip quits on SIGTERM after unregistering.
kill -TERM "$baresip_pid"
for _ in $(seq 1 50); do kill -0 "$baresip_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$baresip_pid" 2>/dev/null && fail "baresip did not quit within 5 s"
baresip_pid=
sleep 0.3

stop
trap - EXIT
wait "$ua_pid"
ua_status=$?
[ "$ua_status" -eq 0 ] || fail "user agent exited with $ua_status"
summary=$(grep '^stopped ' "$work/ua.out") || fail "user agent left no summary"
live=$(sed -n 's/.* live=\(-\{0,1\}[0-9]*\).*/\1/p' <<<"$summary")
[ "$live" = 0 ] || fail "user agent left live blocks behind: $summary"

# baresip's side: its registration succeeded and never failed. Its trace
# shows every 200 to a REGISTER, the first one also as a status line.
sed 's/\x1b\[[0-9;]*m//g' "$work/baresip.out" | tr -d '\r' >"$work/baresip.txt"
grep -q "^$user@$address: {0/UDP/v4} 200 OK" "$work/baresip.txt" || fail "baresip reports no registration"
# Its failures: "reg: <aor>: Register: <error>" and "reg: <aor>: <code> <reason> (...)".
! grep -q '^reg: ' "$work/baresip.txt" || fail "baresip reports a failed registration: $(grep '^reg: ' "$work/baresip.txt")"
oks=$(awk '/^SIP\/2\.0 / { status = $2 } /^CSeq: [0-9]+ REGISTER/ && status == "200" { n++ } /^$/ { status = "" } END { print n + 0 }' "$work/baresip.txt")
[ "$oks" -ge 3 ] || fail "baresip's trace shows $oks answers 200 to REGISTER, expected the registration, the refresh and the removal"

unregistered=$(grep '^UNREGISTERED ' "$work/ua.out")
[ "$unregistered" != "${unregistered#UNREGISTERED user=$user sessions=0 reason=unregister_request }" ] &&
  [ "$(grep -c . <<<"$unregistered")" -eq 1 ] || fail "one UNREGISTERED (unregister_request) expected on exit: $unregistered"

# Whether the refresh came with the old credentials (answered with a stale
# challenge) or without any (answered with a plain one).
stale=no
grep -q -i 'stale=TRUE' "$work/baresip.txt" && stale=yes
echo "PASS baresip_reg_udp: $(cat "$work/timing.txt"), stale challenge: $stale; $summary"
