#!/bin/bash
# Installs the Debian 12 packages that building, running and testing need; only what is missing.
# --fuzz adds clang and its libFuzzer, which only the long fuzzing runs (scripts/fuzz.sh) use.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config git ccache
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-httpserver-dev qt6-multimedia-dev
  qt6-qpa-plugins qcoro-qt6-dev qtkeychain-qt6-dev nlohmann-json3-dev libgl-dev
  # headless desktop services for the tests
  xvfb xauth trayer pulseaudio pulseaudio-utils sox gnome-keyring dbus dbus-x11 imagemagick
  xdotool x11-utils libxcb1-dev
  # accessibility bus, and reading its tree in tests
  at-spi2-core python3-gi gir1.2-atspi-2.0
  # Win32 host: cross compiler and Wine
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  # the Debian package and its checks (scripts/package-linux.sh)
  dpkg-dev binutils file xz-utils lintian desktop-file-utils appstream
)
[ "${1:-}" = --fuzz ] && packages+=(clang-14 libclang-rt-14-dev llvm-14)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
