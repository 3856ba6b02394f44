# Shared by the browser checks: finding Chromium, waiting for the program
# under test to listen, the flags that keep Chromium's networking on this
# machine, and stopping both at the end. Sourced after the caller has set
# $work and defined fail().

# Chromium is $CHROMIUM or chromium on PATH.
find_chromium() {
  chromium=${CHROMIUM:-$(command -v chromium || true)}
  [ -n "$chromium" ] && [ -x "$chromium" ] || fail "chromium not found (Debian package chromium, or set CHROMIUM)"
}

# wait_ready <output-file> <pid> <what>: until the program prints "ready".
wait_ready() {
  for _ in $(seq 1 100); do
    grep -q '^ready$' "$1" && return 0
    kill -0 "$2" 2>/dev/null || fail "$3 ended before it listened"
    sleep 0.05
  done
  grep -q '^ready$' "$1" || fail "$3 not ready"
}

# No background fetches, updates or proxy; a fresh profile under $work.
# Callers append their own flags, then start Chromium with setsid so that
# its helpers stop with it.
chromium_flags() {
  flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
         --disable-component-update --disable-sync --no-proxy-server --user-data-dir="$work/profile")
}

browser_pid=
program_pid=

# Stops Chromium's whole session, then the program under test.
stop_all() {
  if [ -n "$browser_pid" ] && kill -0 "$browser_pid" 2>/dev/null; then
    kill -TERM -- "-$browser_pid" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$browser_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$browser_pid" 2>/dev/null
  fi
  browser_pid=
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill -TERM "$program_pid"
    for _ in $(seq 1 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  fi
}
