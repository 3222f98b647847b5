#!/bin/bash
# Makes the Debian package of the Linux program with cpack and checks it: lintian, the desktop
# entries, the AppStream metadata, the fields and files of the package, and the program run from
# the unpacked package. Prints one line per check; exits non-zero if any fails.
# Usage: scripts/package-linux.sh BUILD_DIR
#   BUILD_DIR: a Ninja build (Release or RelWithDebInfo) whose `vornell` target is built.
set -uo pipefail
started=$(date +%s%N)
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" 2>/dev/null && pwd) || { echo "no such build directory: $1" >&2; exit 2; }
cache=$build/CMakeCache.txt
cached() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
[ -f "$cache" ] || { echo "$build is not a configured build directory" >&2; exit 2; }
case "$(cached CMAKE_BUILD_TYPE)" in
  Release|RelWithDebInfo|MinSizeRel) ;;
  *) echo "$build is a '$(cached CMAKE_BUILD_TYPE)' build: package a Release or RelWithDebInfo one" >&2; exit 2 ;;
esac
if [ "$(cached VORNELL_SANITIZE)" = ON ]; then
  echo "$build is a sanitised build: package a plain one" >&2
  exit 2
fi
# cpack runs a Makefile build's `preinstall` target, which builds every target first.
if [ "$(cached CMAKE_GENERATOR)" != Ninja ]; then
  echo "$build uses '$(cached CMAKE_GENERATOR)': configure it with -G Ninja" >&2
  exit 2
fi
if [ ! -x "$build/host/linux/vornell" ]; then
  echo "$build has no vornell program: cmake --build $build --target vornell" >&2
  exit 2
fi

# The tools, from the Debian archive; only what is missing.
packages=(cmake dpkg-dev binutils file xz-utils lintian desktop-file-utils appstream)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || exit 1
fi

version=$(cached CMAKE_PROJECT_VERSION)
arch=$(dpkg --print-architecture)
out=$build/package
deb=$out/vornell_${version}_${arch}.deb
work=$(mktemp -d /tmp/vornell-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
log=$work/log

failed=0
pass() { printf 'ok    %s\n' "$1"; }
fail() {
  printf 'FAIL  %s\n' "$1"
  [ -s "$log" ] && sed 's/^/      /' "$log"
  failed=1
}
# check NAME COMMAND...: the command's output goes to $log and is shown only when it fails.
check() {
  local name=$1
  shift
  if "$@" >"$log" 2>&1; then pass "$name"; else fail "$name"; fi
}

rm -f "$out"/vornell_*.deb
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$log" 2>&1 || [ ! -f "$deb" ]; then
  fail "cpack -G DEB: $deb"
  exit 1
fi
pass "cpack -G DEB: $deb"

# Errors fail; warnings are listed and pass.
lintian --fail-on error --display-level '>=warning' "$deb" >"$log" 2>&1
status=$?
errors=$(grep -c '^E: ' "$log")
warnings=$(grep -c '^W: ' "$log")
if [ $status -eq 0 ] && [ "$errors" -eq 0 ]; then
  pass "lintian: $errors errors, $warnings warnings"
  grep '^W: ' "$log" | sed 's/^/      /'
else
  fail "lintian: $errors errors, $warnings warnings"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"

field() { dpkg-deb -f "$deb" "$1"; }
fields_ok() {
  [ "$(field Package)" = vornell ] || { echo "Package: $(field Package)"; return 1; }
  [ "$(field Version)" = "$version" ] || { echo "Version: $(field Version), the project is $version"; return 1; }
  [ "$(field Architecture)" = "$arch" ] || { echo "Architecture: $(field Architecture)"; return 1; }
  for f in Maintainer Section Priority Description; do
    [ -n "$(field $f)" ] || { echo "no $f"; return 1; }
  done
  # From dpkg-shlibdeps (Qt, the keychain) and the libsecret QtKeychain opens itself.
  for dep in libc6 libqt6core6 libqt6widgets6 libqt6multimedia6 libqt6keychain1 libsecret-1-0; do
    field Depends | tr ',' '\n' | grep -q "^ *$dep\b" || { echo "Depends lacks $dep: $(field Depends)"; return 1; }
  done
}
check "control fields: vornell $version $arch, Depends from the binary" fields_ok

# Every entry root-owned, directories and programs 755, other files 644.
ownership_ok() {
  dpkg-deb -c "$deb" | awk '
    $2 != "root/root" { print "owner " $2 ": " $NF; bad = 1 }
    /^d/ && $1 != "drwxr-xr-x" { print $1 " " $NF; bad = 1 }
    /^-/ && $1 != "-rw-r--r--" && !($1 == "-rwxr-xr-x" && $NF ~ /^\.\/usr\/bin\//) { print $1 " " $NF; bad = 1 }
    /^[^d-]/ { print "not a file or directory: " $0; bad = 1 }
    END { exit bad }'
}
check "ownership root/root, permissions 755/644" ownership_ok

expected=(
  usr/bin/vornell
  usr/share/applications/com.kestrine.vornell.desktop
  etc/xdg/autostart/com.kestrine.vornell.desktop
  usr/share/metainfo/com.kestrine.vornell.metainfo.xml
  usr/share/man/man1/vornell.1.gz
  usr/share/doc/vornell/copyright
  usr/share/doc/vornell/changelog.gz
)
for size in 16 24 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/com.kestrine.vornell.png")
done
files_ok() {
  local bad=0
  for f in "${expected[@]}"; do
    [ -f "$root/$f" ] && [ -s "$root/$f" ] || { echo "missing: /$f"; bad=1; }
  done
  return $bad
}
check "files: ${#expected[@]} expected paths present" files_ok

conffiles_ok() {
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/xdg/autostart/com.kestrine.vornell.desktop
}
check "conffiles: the autostart entry" conffiles_ok

stripped_ok() { local d; d=$(file -b "$root/usr/bin/vornell"); echo "$d"; [[ $d == ELF* && $d == *", stripped"* ]]; }
check "usr/bin/vornell is a stripped ELF" stripped_ok

libraries_ok() { local o; o=$(ldd "$root/usr/bin/vornell") || return 1; ! grep 'not found' <<<"$o"; }
check "usr/bin/vornell: every library it links is found" libraries_ok

version_ok() {
  local printed
  printed=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/vornell" --version) || return 1
  echo "$printed"
  [ "$printed" = "vornell $version" ]
}
check "usr/bin/vornell --version prints 'vornell $version' without a display" version_ok

# Quiet means valid: desktop-file-validate prints hints and warnings without failing.
desktop_ok() { local o; o=$(desktop-file-validate "$1" 2>&1); local s=$?; echo "$o"; [ $s -eq 0 ] && [ -z "$o" ]; }
check "desktop-file-validate: menu entry" desktop_ok "$root/usr/share/applications/com.kestrine.vornell.desktop"
check "desktop-file-validate: autostart entry" desktop_ok "$root/etc/xdg/autostart/com.kestrine.vornell.desktop"

check "appstreamcli validate --no-net: metainfo" \
  appstreamcli validate --no-net "$root/usr/share/metainfo/com.kestrine.vornell.metainfo.xml"
# The metainfo together with the desktop entry and icons it names, as software centres read them.
# It passes a tree in which it finds no metadata at all, hence the second test.
tree_ok() {
  local o s
  o=$(appstreamcli validate-tree --no-net "$root" 2>&1); s=$?
  echo "$o"
  [ $s -eq 0 ] && ! grep -q dir-no-metadata-found <<<"$o"
}
check "appstreamcli validate-tree --no-net: metainfo with its desktop entry" tree_ok

elapsed=$(( ($(date +%s%N) - started) / 100000000 ))
echo "Depends: $(field Depends)"
echo "Recommends: $(field Recommends)"
echo "package: $(stat -c %s "$deb") bytes, installed size $(field Installed-Size) KiB"
echo "time: $((elapsed / 10)).$((elapsed % 10)) s"
[ $failed -eq 0 ] && echo "all checks passed" || echo "some checks failed"
exit $failed
