# Shared by run_baresip_call.sh and run_baresip_hold.sh, sourced with
# <port> <ua-binary> <work-dir> and with $scenario (the run's name) and
# $baresip_seconds (baresip's own time limit) set: starts sip_interop_ua on
# 127.0.0.1:<port> over UDP and baresip headless on the port above (its own
# config folder, G.711 only, an account that does not register, its TCP
# command interface two further up), and leaves $work, $address, $port,
# $ctrl_port, $ua_pid, $baresip_pid and fail() to the caller.
set -uo pipefail

port=$1
ua=$2
work=$3/$scenario
address=127.0.0.1
client_port=$((port + 1))
# baresip takes the port above its SIP port for TLS.
ctrl_port=$((port + 3))

fail() {
  echo "FAIL $scenario: $*" >&2
  for f in "$work"/ua.out "$work"/baresip.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; grep -v '^EVENT ' "$f" | tail -n 30 >&2; }
  done
  exit 1
}

command -v baresip >/dev/null || fail "baresip not found (Debian package baresip-core)"
modules=/usr/lib/baresip/modules
for m in account g711 menu ctrl_tcp; do
  [ -f "$modules/$m.so" ] || fail "no $modules/$m.so"
done
rm -rf "$work"
mkdir -p "$work/logs" "$work/baresip"

cat >"$work/baresip/config" <<CONFIG
poll_method		epoll
sip_listen		$address:$client_port
module_path		$modules
module			g711.so
module			menu.so
module			ctrl_tcp.so
module_app		account.so
ctrl_tcp_listen		$address:$ctrl_port
CONFIG
echo "<sip:bob@$address>;regint=0" >"$work/baresip/accounts"

"$ua" "$address" "$port" udp "$work/logs" 0x20 >"$work/ua.out" 2>&1 &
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
baresip -f "$work/baresip" -s -t "$baresip_seconds" </dev/null >"$work/baresip.out" 2>&1 &
baresip_pid=$!

# Quits baresip (SIGTERM hangs up its calls), stops the user agent and
# checks that it exited cleanly with nothing left live; its summary line
# stays in $summary.
quit_and_check_ua() {
  kill -TERM "$baresip_pid"
  for _ in $(seq 1 50); do kill -0 "$baresip_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$baresip_pid" 2>/dev/null && fail "baresip did not quit within 5 s"
  baresip_pid=
  sleep 0.3
  stop
  trap - EXIT
  wait "$ua_pid"
  local ua_status=$?
  [ "$ua_status" -eq 0 ] || fail "user agent exited with $ua_status"
  local live
  summary=$(grep '^stopped ' "$work/ua.out") || fail "user agent left no summary"
  live=$(sed -n 's/.* live=\(-\{0,1\}[0-9]*\).*/\1/p' <<<"$summary")
  [ "$live" = 0 ] || fail "user agent left live blocks behind: $summary"
}
