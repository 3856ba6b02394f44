#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 nftables
  libssl-dev libxml2-dev libjemalloc-dev libsrtp2-dev libspandsp-dev sip-tester
  libsofia-sip-ua-dev libosip2-dev
  baresip-core linphone-cli kamailio chromium
)
# Node.js and npm for the browser check, unless a node install is already on PATH.
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
# JsSIP for the browser check, from the lock file; again whenever the lock
# file is newer than the copy npm keeps in node_modules (or that is missing).
browser=$(cd "$(dirname "$0")/../interop/browser" && pwd)
if [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; then
  (cd "$browser" && npm ci --no-audit --no-fund)
fi
