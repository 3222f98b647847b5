#!/bin/bash
# The whole test suite: installs what is missing, builds, and runs every test plainly and under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the Win32 host under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
# Paths relative to the clone, so a second clone on this machine reuses the cache.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1

build() {  # dir, extra cmake args...
  local dir=$1; shift
  # ccache makes a rebuild from a fresh clone on the same machine cheap.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
  cmake --build "$dir" -j2
}

# A test that fails once is run once more: both runs stay in the log, and only a test that fails
# twice in a row fails the command. Qt 6.4 now and then crashes in a pooled thread's teardown as a
# test program exits, after every case has passed.
ctest_args=(--output-on-failure -j2 --repeat until-pass:2)

status=0
build build
bash scripts/headless.sh ctest --test-dir build "${ctest_args[@]}" || status=1

if [ -x scripts/test-win32.sh ] || [ -f scripts/test-win32.sh ]; then
  bash scripts/test-win32.sh || status=1
fi

# clang compiles our files about twice as fast as GCC under the sanitisers, and brings libFuzzer:
# this build also runs each fuzz harness briefly.
build build-asan -DVORNELL_SANITIZE=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  bash scripts/headless.sh ctest --test-dir build-asan "${ctest_args[@]}" || status=1

exit $status
