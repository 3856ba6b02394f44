#!/usr/bin/env bash
# Installs what is missing (Debian, as root), builds the host program and
# the plug-in in build/, and starts the host program. Without arguments it
# listens on 127.0.0.1:5060 with the built-in defaults; any arguments go to
# sip_host as they are (--settings <file>, --address, --port, --log-folder,
# --data-folder). It prints where its logs and data are and how to stop it.
#
#   SIP_HOST_NO_INSTALL=1  skips the package check (the interop test sets it)
#   SIP_HOST_BUILD=<dir>   the build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

[ "${SIP_HOST_NO_INSTALL:-0}" = 1 ] || scripts/install-deps.sh
build=${SIP_HOST_BUILD:-build}
# Quiet unless something fails, so that the program's own lines come first.
quiet() {
  local output
  if ! output=$("$@" 2>&1); then
    printf '%s\n' "$output" >&2
    echo "run-host: '$*' failed" >&2
    exit 1
  fi
}
if [ ! -f "$build/build.ninja" ]; then
  quiet cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=
fi
quiet cmake --build "$build" --target sip_host sipplugin -j "$(nproc)"
exec "$build/platform/host/sip_host" "$@"
