#!/bin/bash
# The Windows host under Wine: cross-compiles host/ with MinGW-w64 into build-win32/, then runs
# the Win32 test program (which also starts vornell.exe) in a throwaway Wine prefix with the
# null graphics driver. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cmake -S host -B build-win32 -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
cmake --build build-win32 -j2
echo "win32: built in ${SECONDS}s"

tmp=$(mktemp -d)
export WINEPREFIX=$tmp/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko install prompts in a prefix that lives for one run.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "win32: creating Wine prefix"
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w
echo "win32: prefix ready at ${SECONDS}s"

echo "win32: running host_win32_tests.exe"
status=0
VORNELL_TEST_DPI=96 timeout 150 wine build-win32/host_win32_tests.exe "$@" || status=$?

# Wine never changes DPI under a running window, but it starts programs at the DPI its
# registry names: the window tests again at 150 % prove the scaling is not a 96-DPI accident.
if [ $# -eq 0 ]; then
  echo "win32: running the window tests at 144 DPI"
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
  VORNELL_TEST_DPI=144 timeout 60 wine build-win32/host_win32_tests.exe hostWindow. || status=$?
fi
if [ $status -eq 0 ]; then
  echo "win32: host tests passed (${SECONDS}s)"
else
  echo "win32: host tests FAILED (status $status)"
fi
exit $status
