#!/bin/bash
# The whole test suite: installs what is missing, builds, and runs every test once under
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer (g++, the compiler that ships
# the program), each fuzz harness briefly among them; the real-program tests again against the
# optimised program, which is also packaged and checked; then the Win32 host under Wine. A test
# that fails fails the command: nothing is run twice. Long fuzzing runs: scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start=$SECONDS

bash scripts/install-deps.sh
# Paths relative to the clone, so a second clone on this machine reuses the cache; the
# precompiled headers need ccache told that their time stamps do not matter.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

declare -a times=()
mark=$SECONDS
part() {  # name: the time since the last mark, for the summary
  times+=("$(printf '%-34s %4d s' "$1" $((SECONDS - mark)))")
  mark=$SECONDS
}
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
}
part "packages"

status=0
fail() { echo "FAILED: $1"; status=1; }

# The sanitised build runs unoptimised: g++ takes twice as long to compile our coroutines with
# the sanitisers at -O1, and the suite spends its time waiting, not computing.
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVORNELL_SANITIZE=ON
cmake --build build-asan -j2
part "sanitised build (g++)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/headless.sh ctest --test-dir build-asan --output-on-failure -j2 || fail "sanitised tests"
part "sanitised tests"

# The program as it ships: the real-program tests once more against it, then its package.
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2 --target vornell
part "optimised program build"
VORNELL_PROGRAM_UNDER_TEST=$root/build/host/linux/vornell \
  bash scripts/headless.sh ctest --test-dir build-asan --output-on-failure -j2 -R '^tst_vornell_' \
  || fail "real-program tests on the optimised program"
part "real-program tests, optimised"
if [ -f scripts/package-linux.sh ]; then
  bash scripts/package-linux.sh build || fail "Debian package"
  part "Debian package and its checks"
fi

bash scripts/test-win32.sh || fail "Win32 host under Wine"
part "Win32 host under Wine"

echo
echo "== time of each part"
printf '%s\n' "${times[@]}"
printf '%-34s %4d s\n' "total" $((SECONDS - start))
exit $status
