#!/usr/bin/env bash
# Installs what the project needs (Debian, as root), builds the three builds
# and runs their tests:
#   build/       g++, release with debug info: unit, concurrency and interop tests
#   build-asan/  clang, address and undefined-behaviour sanitizers: unit, concurrency, fuzz
#   build-tsan/  clang, thread sanitizer: concurrency tests
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/install-deps.sh"

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configure() { # dir compiler sanitizer
  local dir=$1 cxx=$2 san=$3 cc=gcc
  [ "$cxx" = clang++ ] && cc=clang
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=$san >/dev/null
}

# The RFC 4475 tests and the fuzz seeds read the shared corpus beside the
# checkout; say so when it is missing rather than letting them skip quietly.
corpus=../shared/corpus/rfc4475
if [ -d "$corpus" ]; then
  echo "== corpus: $(cd "$corpus" && pwd)"
else
  echo "== corpus: $corpus missing: the corpus tests will be reported skipped and fuzzing starts unseeded"
fi

configure build g++ ""
configure build-asan clang++ address
configure build-tsan clang++ thread

status=0
for dir in build build-asan build-tsan; do
  echo "== building $dir"
  cmake --build "$dir" -j "$jobs"
done

run() { # dir label-regex
  echo "== testing $1 ($2)"
  ctest --test-dir "$1" -L "$2" -j "$jobs" --output-on-failure --timeout 300 || status=1
}
run build 'unit|concurrency|interop'
run build-asan 'unit|concurrency|fuzz'
run build-tsan 'concurrency'
exit $status
