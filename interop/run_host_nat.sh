#!/usr/bin/env bash
# A phone behind NAT at the host program, in network namespaces this script
# makes and removes again:
#
#   phone (baresip)  10.235.1.2 --- 10.235.1.1  router  10.235.2.1 --- 10.235.2.2  host program
#
# The router masquerades the phone's traffic (new source ports too) and
# forwards its own address on the host's side, the host's public address, to
# the host program, whose NAT binding names that address. baresip registers
# as 101 at the public address: the host sees the NAT (the 200's Via has
# received and rport of the router's mapping, the registration keeps the
# contact's source, and the registration came in through the public address).
# baresip calls "echo" (served by the host); its Contact user is
# "101-<pointer>", which names no phone, so a free gate on the host's
# interface with NAT on takes the call, and the host answers with the public
# address in its Contact and SDP. baresip hears its own sine back through
# both NATs. SIPp beside the host registers as 103 and calls 101, echoing
# the audio it gets: the host places the call to the contact the NAT mapped,
# its INVITE names the public address, and 101 hears its own sine back
# through the NAT both ways. SIPp then registers as 102 through the NAT and calls echo with
# its own Contact, on 102's stream: its registration came in through the
# public address, so that answer names it too. Without the rights to make
# namespaces (no CAP_NET_ADMIN) it tries a user namespace of its own, and
# skips (exit 77) when that fails too.
#
#   run_host_nat.sh <port> <build-dir> <work-dir>
#     the host program's SIP on <port>, baresip's one above (TLS two above),
#     its command interface three above, the public-channel listener four
#     above, SIPp five above (media six above), 103's SIPp seven above
#     (media eight above), baresip's RTP from ten above.
set -uo pipefail

port=$1
build=$(cd "$2" && pwd)
mkdir -p "$3"
work=$(cd "$3" && pwd)/host_nat
here=$(cd "$(dirname "$0")" && pwd)
skip_status=77

skip() {
  echo "SKIP host_nat: $*"
  exit $skip_status
}

# Without the rights, again inside a user namespace with mounts of its own
# (ip netns keeps its names under /run/netns).
if [ -z "${HOST_NAT_INNER:-}" ] && ! ip netns add "nat-probe-$$" 2>/dev/null; then
  command -v unshare >/dev/null || skip "no rights to make network namespaces and no unshare"
  HOST_NAT_INNER=1 exec unshare -rmn --propagation private bash -c \
    'mount -t tmpfs tmpfs /run 2>/dev/null && mkdir -p /run/netns && exec bash "$0" "$@" ||
     { echo "SKIP host_nat: cannot make network namespaces (no CAP_NET_ADMIN, and no user namespace with a /run of its own)"; exit 77; }' \
    "$0" "$@"
fi
[ -z "${HOST_NAT_INNER:-}" ] && ip netns del "nat-probe-$$"

phone_address=10.235.1.2
router_inner=10.235.1.1
public_address=10.235.2.1
public_regex='10\.235\.2\.1'
host_regex='10\.235\.2\.2'
host_address=10.235.2.2
client_port=$((port + 1))
ctrl_port=$((port + 3))
pc_port=$((port + 4))
rtp_low=$((port + 10))
rtp_high=$((port + 19))
frequency=1000
pw101=nat-101-secret
local_gate=5d2b7c10-4e3a-4f21-9b6c-1a2b3c4d5e01
phone_stream=a0000000-0000-4000-8000-000000000101
phone_102=a0000000-0000-4000-8000-000000000102
pw102=nat-102-secret
sipp_port=$((port + 5))
phone_103=a0000000-0000-4000-8000-000000000103
pw103=nat-103-secret
caller_port=$((port + 7))
caller_media=$((port + 8))
sipp_media=$((port + 6))
nat_gate=7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4e35
nat_stream=7d0c5a10-3b1e-4c55-9a40-0c1a2b3c4e36
ns_phone=sipnat-phone-$$
ns_router=sipnat-router-$$
ns_host=sipnat-host-$$

fail() {
  echo "FAIL host_nat: $*" >&2
  for f in "$work"/host.out "$work"/host.err "$work"/baresip.out; do
    [ -f "$f" ] && { echo "---- $f (last lines)" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

for tool in ip nft baresip sipp python3; do
  command -v $tool >/dev/null || fail "$tool not found (Debian packages iproute2, nftables, baresip-core, sip-tester, python3)"
done
modules=/usr/lib/baresip/modules
for m in account g711 menu ctrl_tcp ausine sndfile alsa; do
  [ -f "$modules/$m.so" ] || fail "no $modules/$m.so"
done

host_pid=
exec_pid=
baresip_pid=
caller_pid=
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
stop_all() {
  [ -n "$baresip_pid" ] && kill -0 "$baresip_pid" 2>/dev/null && kill -KILL "$baresip_pid"
  [ -n "$caller_pid" ] && kill -0 "$caller_pid" 2>/dev/null && kill -KILL "$caller_pid"
  [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid"
  wait 2>/dev/null
  # The links go with their namespaces.
  for ns in "$ns_phone" "$ns_router" "$ns_host"; do ip netns del "$ns" 2>/dev/null; done
}
trap stop_all EXIT

# ---- the three namespaces and their two links
for ns in "$ns_phone" "$ns_router" "$ns_host"; do
  ip netns add "$ns" || skip "cannot make network namespace $ns"
  in_ns "$ns" ip link set lo up || fail "no loopback in $ns"
done
ip -n "$ns_router" link add r-phone type veth peer name eth0 netns "$ns_phone" || skip "cannot make veth links"
ip -n "$ns_router" link add r-host type veth peer name eth0 netns "$ns_host" || skip "cannot make veth links"
ip -n "$ns_phone" addr add "$phone_address/24" dev eth0
ip -n "$ns_router" addr add "$router_inner/24" dev r-phone
ip -n "$ns_router" addr add "$public_address/24" dev r-host
ip -n "$ns_host" addr add "$host_address/24" dev eth0
for link in "$ns_phone eth0" "$ns_router r-phone" "$ns_router r-host" "$ns_host eth0"; do
  read -r ns dev <<<"$link"
  ip -n "$ns" link set "$dev" up || fail "cannot bring up $dev in $ns"
done
# The phone knows only its router; the host only its own link.
ip -n "$ns_phone" route add default via "$router_inner" || fail "no default route for the phone"
in_ns "$ns_router" sysctl -q -w net.ipv4.ip_forward=1 || skip "cannot turn on forwarding in the router"
in_ns "$ns_router" nft -f - <<NFT || fail "nftables refused the router's NAT"
table ip nat {
  chain prerouting {
    type nat hook prerouting priority dstnat;
    iifname "r-phone" ip daddr $public_address dnat to $host_address
  }
  chain postrouting {
    type nat hook postrouting priority srcnat;
    oifname "r-host" meta l4proto { tcp, udp } masquerade to :40000-49999
    oifname "r-host" masquerade
  }
}
NFT

rm -rf "$work"
mkdir -p "$work/logs" "$work/data" "$work/baresip" "$work/dump"

cat >"$work/settings.conf" <<SETTINGS
SIP_ADDRESS = $host_address
SIP_PORT = $port
TRACE_FLAGS = 0x3
LOG_FOLDER = $work/logs
DATA_FOLDER = $work/data
INCOMING_CALLS = take
SERVED_CALLS = echo
PC_LISTENER_ADDRESS = $host_address
PC_LISTENER_PORT = $pc_port
CONFIG_FILE = $work/config.xml
SETTINGS
# The local gate with phone 101, which registers; calls from baresip's
# Contact (its user is "101-<pointer>", which names no phone) are taken by
# the free gate, whose accounts are reached over NAT.
cat >"$work/config.xml" <<CONFIG
<?xml version="1.0" encoding="UTF-8"?>
<ipconfig>
  <gate type="sip" guid="$local_gate">
    <property key="name" value="local"/>
    <property key="regtype" value="1"/>
    <stream type="sip" guid="$phone_stream">
      <property key="name" value="phone 101"/>
      <property key="regtype" value="1"/>
      <property key="enabled" value="1"/>
      <property key="username" value="101"/>
      <property key="password" value="$pw101"/>
      <property key="trunkcount" value="2"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
    <stream type="sip" guid="$phone_103">
      <property key="name" value="phone 103"/>
      <property key="regtype" value="1"/>
      <property key="enabled" value="1"/>
      <property key="username" value="103"/>
      <property key="password" value="$pw103"/>
      <property key="trunkcount" value="2"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
    <stream type="sip" guid="$phone_102">
      <property key="name" value="phone 102"/>
      <property key="regtype" value="1"/>
      <property key="enabled" value="1"/>
      <property key="username" value="102"/>
      <property key="password" value="$pw102"/>
      <property key="trunkcount" value="2"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
  </gate>
  <gate type="sip" guid="$nat_gate">
    <property key="name" value="nat gate"/>
    <property key="regtype" value="0"/>
    <property key="freegate" value="1"/>
    <stream type="sip" guid="$nat_stream">
      <property key="name" value="nat line"/>
      <property key="trunkcount" value="1"/>
      <codecs><codec id="0" q="1"/><codec id="8" q="2"/></codecs>
    </stream>
  </gate>
</ipconfig>
CONFIG
chmod 600 "$work/config.xml"

# The program as built: the interop tests run after the build. ip netns
# exec forks, so the program's own pid comes from its ready line.
in_ns "$ns_host" "$build/platform/host/sip_host" --settings "$work/settings.conf" \
  >"$work/host.out" 2>"$work/host.err" &
exec_pid=$!
for _ in $(seq 1 200); do
  grep -q '^ready ' "$work/host.out" && break
  kill -0 "$exec_pid" 2>/dev/null || fail "host program ended before it was ready"
  sleep 0.05
done
host_pid=$(sed -n 's/^ready .* pid=\([0-9]*\) .*/\1/p' "$work/host.out")
[ -n "$host_pid" ] || fail "host program not ready"

# The binding of the host's interface: its public address at the router;
# the free gate on that interface, with NAT on.
cat >"$work/data/settings.changes" <<CHANGES
sip/p:if$host_address = address:$public_address port:$port
sip/g:$nat_gate/p:interface-address = $host_address
sip/g:$nat_gate/p:use-nat = 1
CHANGES
kill -USR2 "$host_pid"
for _ in $(seq 1 50); do grep -q '^setting-changed .*/p:use-nat' "$work/host.out" && break; sleep 0.1; done
grep -q "^setting-changed sip/p:if$host_address = address:$public_address" "$work/host.out" ||
  fail "the host took no NAT binding: $(grep '^setting' "$work/host.out")"
grep -q "^setting-changed sip/g:$nat_gate/p:use-nat = 1" "$work/host.out" ||
  fail "the free gate did not take NAT: $(grep '^setting' "$work/host.out")"

cat >"$work/baresip/config" <<CONFIG
poll_method		epoll
sip_listen		$phone_address:$client_port
rtp_ports		$rtp_low-$rtp_high
module_path		$modules
module			g711.so
module			ausine.so
module			alsa.so
module			sndfile.so
module			menu.so
module			ctrl_tcp.so
module_app		account.so
audio_source		ausine,$frequency
audio_player		alsa,null
ausrc_srate		48000
ausrc_channels		2
auplay_srate		48000
auplay_channels		2
snd_path		$work/dump
ctrl_tcp_listen		127.0.0.1:$ctrl_port
CONFIG
echo "<sip:101@$public_address:$port;transport=udp>;auth_pass=$pw101;regint=600;cuser=101" >"$work/baresip/accounts"
in_ns "$ns_phone" baresip -f "$work/baresip" -s -t 60 </dev/null >"$work/baresip.out" 2>&1 &
baresip_pid=$!

# baresip's trace without colours and CRs.
trace() { sed 's/\x1b\[[0-9;]*m//g' "$work/baresip.out" | tr -d '\r'; }
# The first message of baresip's trace (each after a "#" line and an address
# line) with this status line and CSeq method.
message() {  # <status-line regex> <method>
  trace | awk -v head="$1" -v method="$2" 'BEGIN { RS = "\n#\n" }
    $0 ~ ("\n" head) && $0 ~ ("\nCSeq: [0-9]+ " method "\n") { print; exit }'
}

# The frequency a recording holds, by its zero crossings, and its loud
# length: "<hz> <ms>".
tone_of() {  # <wav>
  python3 - "$1" <<'PY'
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
}
near() { [ "$1" -ge $(($2 - 30)) ] && [ "$1" -le $(($2 + 30)) ]; }

# ---- 1. registration through the NAT
for _ in $(seq 1 100); do [ -n "$(message 'SIP/2\.0 200' REGISTER)" ] && break; sleep 0.1; done
ok=$(message 'SIP/2\.0 200' REGISTER)
[ -n "$ok" ] || fail "baresip did not register as 101 through the NAT"
via=$(grep -i '^Via:' <<<"$ok" | head -n 1)
grep -q "received=$public_address" <<<"$via" || fail "the 200's Via has no received=$public_address: $via"
mapped=$(sed -n 's/.*rport=\([0-9]*\).*/\1/p' <<<"$via")
[ -n "$mapped" ] || fail "the 200's Via has no rport value: $via"
[ "$mapped" -ge 40000 ] && [ "$mapped" -le 49999 ] || fail "rport $mapped is not the router's mapping: $via"
# The host keeps the source it saw for the contact.
for _ in $(seq 1 50); do grep -q '^system-event source=registrar ' "$work/host.out" && break; sleep 0.1; done
record=$(grep -m 1 '^system-event source=registrar ' "$work/host.out")
grep -q "recv=\"$public_address:$mapped\"" <<<"$record" ||
  fail "the registration does not keep the contact's source $public_address:$mapped: $record"
grep -q "via=\"$phone_address:$client_port\"" <<<"$record" || fail "the registration lost the phone's Via: $record"
grep -q 'onat="true"' <<<"$record" || fail "the registration through the public address is not over NAT: $record"
echo "host_nat: 101 registered through the NAT (Via received=$public_address rport=$mapped)"

# One command, a netstring of JSON, on baresip's command interface.
command() {  # <command> <params>
  local json="{\"command\":\"$1\",\"params\":\"$2\",\"token\":\"t-$1\"}"
  for _ in $(seq 1 50); do
    if in_ns "$ns_phone" bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1 && printf "%d:%s," "${#2}" "$2" >&3 && sleep 0.3' \
        _ "$ctrl_port" "$json" 2>/dev/null; then
      return 0
    fi
    kill -0 "$baresip_pid" 2>/dev/null || fail "baresip ended"
    sleep 0.1
  done
  fail "baresip's command interface did not open"
}

# ---- 2. 101 calls echo
command dial "sip:echo@$public_address:$port"
for _ in $(seq 1 100); do
  grep -q '^trunk-event .* event=102 ' "$work/host.out" && break
  sleep 0.1
done
grep -q '^trunk-event .* event=102 ' "$work/host.out" || fail "the call to echo was not connected"
sleep 3
command hangup ""
for _ in $(seq 1 50); do
  grep -q '^trunk-event .* event=101 ' "$work/host.out" && break
  sleep 0.1
done
grep -q '^trunk-event .* event=101 ' "$work/host.out" || fail "the host did not see the call end"

# The host's answer names its public address in Contact and SDP.
answer=$(message 'SIP/2\.0 200' INVITE)
[ -n "$answer" ] || fail "no 200 for the INVITE in baresip's trace"
grep -qi "^Contact:.*@$public_address:$port" <<<"$answer" ||
  fail "the answer's Contact is not the public address: $(grep -i '^Contact:' <<<"$answer")"
grep -q "^c=IN IP4 $public_address$" <<<"$answer" ||
  fail "the answer's SDP does not name the public address: $(grep '^[co]=' <<<"$answer" | tr '\n' ' ')"
grep -q "$host_address" <<<"$answer" && fail "the answer names the host's own address $host_address"

echo "host_nat: baresip's call to echo answered with the public address"
heard=$(ls "$work"/dump/*dec*.wav 2>/dev/null | head -n 1)
[ -n "$heard" ] || fail "sndfile recorded nothing of the call to echo"
read -r hz ms <<<"$(tone_of "$heard")"
near "$hz" $frequency || fail "the echo recording holds $hz Hz over $ms ms, not the $frequency Hz baresip sent"
echo_hz=$hz echo_ms=$ms

# ---- 2b. another local phone (SIPp as 103, beside the host, echoing the
# audio it gets) calls 101: the host places the call on 101's trunk to the
# contact the NAT mapped, over NAT, so its INVITE names the public address;
# 101 hears its own sine back from 103, through the NAT both ways.
scenario=$(<"$here/host_register_uac.xml")
printf '%s\n' "${scenario//'127\.0\.0\.1'/$host_regex}" >"$work/register_local.xml"
(cd "$work" && in_ns "$ns_host" sipp "$host_address:$port" -sf "$work/register_local.xml" -s 103 -au 103 \
    -ap "$pw103" -t u1 -nostdin -i "$host_address" -p "$caller_port" -m 1 -timeout 15s -timeout_error -trace_err \
    -error_file "$work/register103.err") >"$work/register103.out" 2>&1 ||
  fail "103 did not register (SIPp exited with $?; $work/register103.err)"
scenario=$(<"$here/host_nat_call_uac.xml")
printf '%s\n' "${scenario//PUBLIC/$host_regex}" >"$work/call_local.xml"
(cd "$work" && in_ns "$ns_host" sipp "$host_address:$port" -sf "$work/call_local.xml" -s 101 -key caller 103 \
    -d 4000 -t u1 -nostdin -i "$host_address" -p "$caller_port" -mp "$caller_media" -rtp_echo -m 1 -timeout 30s \
    -timeout_error -trace_msg -message_file "$work/sipp103.msg" -trace_err -error_file "$work/sipp103.err") \
    >"$work/sipp103.out" 2>&1 &
caller_pid=$!
for _ in $(seq 1 100); do grep -q -i 'incoming call' "$work/baresip.out" && break; sleep 0.1; done
grep -q -i 'incoming call' "$work/baresip.out" || fail "101 behind the NAT was not called: $(grep '^routed-call' "$work/host.out")"
command accept ""
wait "$caller_pid" || fail "103's call to 101 failed (SIPp exited with $?; $work/sipp103.err)"
caller_pid=
grep -q '^routed-call .* media=bound' "$work/host.out" || fail "the host did not join 103 to 101"
invite=$(trace | awk 'BEGIN { RS = "\n#\n" } $0 ~ "\nINVITE sip:101" { print; exit }')
[ -n "$invite" ] || fail "101 got no INVITE"
grep -qi "^Contact:.*@$public_address:$port" <<<"$invite" ||
  fail "the host's INVITE to 101 has not the public address in its Contact: $(grep -i '^Contact:' <<<"$invite")"
grep -q "^c=IN IP4 $public_address$" <<<"$invite" ||
  fail "the host's INVITE to 101 has not the public address in its SDP: $(grep '^c=' <<<"$invite")"
for _ in $(seq 1 30); do grep -q -i 'sip:103@.*\(closed\|terminated\)\|\(closed\|terminated\).*103@' "$work/baresip.out" && break; sleep 0.1; done
kill -TERM "$baresip_pid"
for _ in $(seq 1 50); do kill -0 "$baresip_pid" 2>/dev/null || break; sleep 0.1; done
baresip_pid=
heard=$(ls -t "$work"/dump/*dec*.wav 2>/dev/null | head -n 1)
read -r hz ms <<<"$(tone_of "$heard")"
near "$hz" $frequency || fail "101 behind the NAT heard $hz Hz over $ms ms back from 103, not its own $frequency Hz"
echo "host_nat: 103 called 101 behind the NAT through the host: the INVITE names the public address, 101's sine came back from 103 ($hz Hz for $ms ms)"

# ---- 3. a phone whose Contact names it (SIPp as 102) registers through the
# NAT and calls echo on its own stream: the account is over NAT, so the
# answer names the public address.
scenario=$(<"$here/host_register_uac.xml")
printf '%s\n' "${scenario//'127\.0\.0\.1'/$public_regex}" >"$work/register_nat.xml"
grep -qF "$public_regex" "$work/register_nat.xml" || fail "the registration scenario was not written"
(cd "$work" && in_ns "$ns_phone" sipp "$public_address:$port" -sf "$work/register_nat.xml" -s 102 -au 102 \
    -ap "$pw102" -t u1 -nostdin -i "$phone_address" -p "$sipp_port" -m 1 -timeout 15s -timeout_error -trace_err \
    -error_file "$work/register.err") >"$work/register.out" 2>&1 ||
  fail "102 did not register through the NAT (SIPp exited with $?; $work/register.err)"
scenario=$(<"$here/host_nat_call_uac.xml")
printf '%s\n' "${scenario//PUBLIC/$public_regex}" >"$work/call_nat.xml"
(cd "$work" && in_ns "$ns_phone" sipp "$public_address:$port" -sf "$work/call_nat.xml" -s echo \
    -key caller 102 -d 1000 -t u1 -nostdin \
    -i "$phone_address" -p "$sipp_port" -mp "$sipp_media" -m 1 -timeout 20s -timeout_error -trace_msg \
    -message_file "$work/sipp.msg" -trace_err -error_file "$work/sipp.err") >"$work/sipp.out" 2>&1 ||
  fail "102's call through the NAT was not answered with the public address (SIPp exited with $?; $work/sipp.err)"
grep -q "^incoming-call stream=$phone_102 caller=102@$public_address .* result=taken" "$work/host.out" ||
  fail "102's call was not offered on its own stream: $(grep '^incoming-call' "$work/host.out" | tail -n 1)"
[ "$(grep -c '^trunk-event .* event=101 ' "$work/host.out")" -ge 2 ] || sleep 1
[ "$(grep -c '^trunk-event .* event=101 ' "$work/host.out")" -ge 2 ] || fail "the host did not see 102's call end"
echo "host_nat: 102 (SIPp) registered through the NAT, its call on its own stream answered with the public address"
kill -TERM "$host_pid"
for _ in $(seq 1 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$host_pid" 2>/dev/null && fail "host program still running 10 s after SIGTERM"
wait "$exec_pid" || fail "host program exited with $? after SIGTERM"
host_pid=
grep -q '^stopped live=0 ' "$work/host.out" || fail "live objects left: $(grep '^stopped' "$work/host.out")"

echo "PASS host_nat: registered through the NAT (received=$public_address rport=$mapped), the host answered baresip (free gate) and 102 (its own stream) with its public address in Contact and SDP, the sine came back ($echo_hz Hz for $echo_ms ms); 103 called 101 through the NAT, audio both ways"
