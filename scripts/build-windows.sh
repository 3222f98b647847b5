#!/bin/bash
# On-demand Windows build: cross-compiles Qt (from Debian's own source package) with MinGW-w64
# into a cache outside the work tree, then vornell.exe with its DLLs into one folder.
#   bash scripts/build-windows.sh          build (the Qt build runs once; later runs reuse it)
#   bash scripts/build-windows.sh --package   build, then the installer (build-windows/*.msi)
#   bash scripts/build-windows.sh --test   build and package, then run vornell.exe and the
#                                          installer under Wine end to end
# VORNELL_WINDOWS_CACHE moves the cache (default ~/.cache/vornell-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cache=${VORNELL_WINDOWS_CACHE:-$HOME/.cache/vornell-windows}
qt=$cache/qt6-mingw
out=$root/build-windows/vornell
jobs=${JOBS:-2}
mkdir -p "$cache/src"

step_start=$SECONDS
step() {
  local now=$SECONDS
  [ -n "${step_name:-}" ] && echo "windows: $step_name took $((now - step_start)) s"
  step_name=$1 step_start=$now
  [ -n "$1" ] && echo "windows: $1"
  return 0
}

step "installing packages"
need=()
for p in mingw-w64 g++-mingw-w64-x86-64-posix wine wine64 cmake ninja-build dpkg-dev xz-utils \
    qt6-base-dev qt6-base-dev-tools qt6-base-private-dev nlohmann-json3-dev qcoro-qt6-dev \
    xvfb xdotool imagemagick fonts-dejavu-core openssl; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
# The end-to-end run also builds the development hub and uses the headless desktop.
if [ "${1:-}" = "--test" ]; then
  bash scripts/install-deps.sh >/dev/null
fi

# Debian's Qt sources come from the archive this machine already uses: its own entries for the
# release are repeated as source entries, so another mirror or a snapshot works as well.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
if [ ! -f /etc/apt/sources.list.d/vornell-src.sources ] && [ ! -f /etc/apt/sources.list.d/vornell-src.list ]; then
  # deb822 stanzas whose Suites name the release itself (its security suite has no Qt)
  stanzas=$( (cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true) | awk -v rel="$codename" '
    BEGIN { RS = "" }
    $0 ~ "(^|\n)Types:[^\n]*[ \t]deb([ \t]|\n|$)" && $0 ~ ("(^|\n)Suites:[^\n]*[ \t]" rel "([ \t]|\n|$)") {
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^(#|Enabled:)/) continue
        if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
        print lines[i]
      }
      print ""
    }')
  # one-line entries, the older form
  lines=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true) | awk -v rel="$codename" '
    $1 == "deb" { for (i = 2; i <= NF; i++) if ($i == rel) { $1 = "deb-src"; print; break } }')
  if [ -z "$stanzas$lines" ]; then
    echo "windows: this machine's apt sources have no Debian $codename entry to fetch Qt's sources from" >&2
    exit 1
  fi
  [ -n "$stanzas" ] && printf '%s\n' "$stanzas" > /etc/apt/sources.list.d/vornell-src.sources
  [ -n "$lines" ] && printf '%s\n' "$lines" > /etc/apt/sources.list.d/vornell-src.list
  apt-get update -qq
fi

step "Qt sources"
qtbase_src=$cache/src/qtbase
if [ ! -f "$qtbase_src/CMakeLists.txt" ]; then
  (cd "$cache/src" && rm -rf qt6-base-*/ && apt-get source -qq qt6-base >/dev/null 2>&1 \
    && mv qt6-base-*/ qtbase)
fi

# Qt 6.4 still compiles its software-OpenGL probe when OpenGL is off ("dynamicgl" stays on and
# the probe's class is not declared); without OpenGL there is nothing to probe.
sed -i '/^static inline bool isSoftwareGl()$/,/^#endif/ s/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' \
  "$qtbase_src/src/plugins/platforms/windows/qwindowswindow.cpp"

step "Qt for MinGW (qtbase)"
if [ ! -f "$qt/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" ]; then
  # Only what the program uses, at -O1: it compiles in about half the time of -O3, and nothing
  # the program does leans on Qt's speed. sql and the Wintab tablet code would need pieces Debian's
  # sources drop; dbus and OpenGL are not used on Windows; TLS comes from Schannel.
  cmake -S "$qtbase_src" -B "$cache/build-qtbase" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$qt" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_tabletevent=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF \
    -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DFEATURE_printsupport=OFF \
    -DFEATURE_testlib=OFF -DFEATURE_xml=OFF -DFEATURE_concurrent=OFF \
    -DFEATURE_vulkan=OFF -DFEATURE_accessibility=ON -DFEATURE_sspi=ON \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF
  cmake --build "$cache/build-qtbase" -j"$jobs"
  cmake --install "$cache/build-qtbase" >/dev/null
fi
[ "${1:-}" = "--qt-only" ] && { step ""; exit 0; }

step "vornell.exe"
# Qt's own toolchain file finds the Windows Qt and chains to the MinGW one.
cmake -S packaging/windows -B build-windows -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake >/dev/null
nice cmake --build build-windows -j"$jobs"

step "deploying the Qt and MinGW DLLs beside it"
for dll in Qt6Core Qt6Gui Qt6Widgets Qt6Network; do cp "$qt/bin/$dll.dll" "$out/"; done
# Plug-ins Qt loads by name at run time: the window system, the native style, TLS through
# Schannel, and the icon format for the tray. Without one the program still starts and then
# fails where a person meets it, so a missing one fails here.
rm -rf "$out"/{platforms,styles,tls,imageformats,networkinformation}
for plugin in platforms/qwindows styles/qwindowsvistastyle tls/qschannelbackend imageformats/qico; do
  if [ ! -f "$qt/plugins/$plugin.dll" ]; then
    echo "windows: the Qt build has no $plugin plug-in" >&2
    exit 1
  fi
  mkdir -p "$out/$(dirname "$plugin")"
  cp "$qt/plugins/$plugin.dll" "$out/$plugin.dll"
done
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)" "$out/"
done
# Debug symbols are most of libstdc++'s size; the program ships without them.
find "$out" -name '*.dll' -o -name '*.exe' | xargs x86_64-w64-mingw32-strip --strip-unneeded
echo "windows: $out holds $(du -sh "$out" | cut -f1) ($(find "$out" -type f | wc -l) files)"
step ""

# --package: the per-user installer of that folder, build-windows/vornell-<version>-x64.msi
[ "${1:-}" = "--package" ] && exec bash scripts/package-windows.sh "$out"
[ "${1:-}" = "--test" ] || exit 0
# The end-to-end run installs the package too.
bash scripts/package-windows.sh "$out"
exec bash scripts/test-windows-program.sh "$out"
