# Sourced by the baresip runners: command <name> [params] sends one command,
# a netstring of JSON, to baresip's ctrl_tcp interface at
# $address:$ctrl_port, retrying while it opens; gives up through fail() when
# it never opens or when baresip ($baresip_pid, if set) has ended.
command() {
  local json="{\"command\":\"$1\",\"params\":\"${2:-}\",\"token\":\"t-$1\"}"
  for _ in $(seq 1 50); do
    if { exec 3<>"/dev/tcp/$address/$ctrl_port"; } 2>/dev/null; then
      printf '%d:%s,' "${#json}" "$json" >&3
      sleep 0.3
      exec 3>&-
      return 0
    fi
    if [ -n "${baresip_pid:-}" ] && ! kill -0 "$baresip_pid" 2>/dev/null; then fail "baresip ended"; fi
    sleep 0.1
  done
  fail "baresip's command interface did not open for $1"
}
