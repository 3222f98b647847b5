#!/bin/bash
# The Windows installer: a per-user MSI of the deployed program folder, made with wixl from
# packaging/windows/vornell.wxs plus a component list generated from the folder, then checked
# with msiinfo. Exits non-zero if the package lacks anything it must carry.
#   bash scripts/package-windows.sh [folder] [output.msi]
# folder: vornell.exe with its DLLs and plug-in folders (default build-windows/vornell, from
# scripts/build-windows.sh); output: default build-windows/vornell-<version>-x64.msi.
# VORNELL_MSI_ICON: the icon of the Apps list entry (default vornell.ico beside the folder).
# VORNELL_MSI_VERSION: another version than CMakeLists.txt's, for the upgrade test only.
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
abs() { case $1 in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }
folder=$(abs "${1:-$root/build-windows/vornell}")
wxs=$root/packaging/windows/vornell.wxs

log() { echo "msi: $*"; }
fail() { echo "msi: FAILED: $*" >&2; exit 1; }

if ! command -v wixl >/dev/null || ! command -v msiinfo >/dev/null || ! command -v msibuild >/dev/null; then
  [ "$(id -u)" -eq 0 ] || fail "wixl and msitools are missing: apt-get install wixl msitools (as root)"
  log "installing wixl and msitools"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wixl msitools >/dev/null
fi

version=$(sed -n 's/^project(vornell VERSION \([0-9]*\.[0-9]*\.[0-9]*\)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project(vornell VERSION x.y.z ...) line in CMakeLists.txt"
version=${VORNELL_MSI_VERSION:-$version}
# Windows Installer reads three fields of at most 255.255.65535.
IFS=. read -r major minor build extra <<<"$version.x"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] && [ "$extra" = x ] && [ "$major" -le 255 ] \
  && [ "$minor" -le 255 ] && [ "$build" -le 65535 ] || fail "version $version is not major.minor.build for Windows Installer"
out=$(abs "${2:-$root/build-windows/vornell-$version-x64.msi}")

[ -f "$folder/vornell.exe" ] || fail "no $folder/vornell.exe: run scripts/build-windows.sh first"
odd=$(cd "$folder" && find . -mindepth 1 ! -type f ! -type d)
[ -z "$odd" ] || fail "$folder holds entries that are neither files nor folders: $odd"

upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9A-Fa-f-]*\)".*/\1/p' "$wxs")
[ -n "$upgrade_code" ] || fail "no UpgradeCode in $wxs"

work=$(mktemp -d /tmp/vornell-msi.XXXXXX)
trap 'rm -rf "$work"' EXIT
# wixl takes sources relative to where it runs only.
ln -s "$folder" "$work/program"

# A name-based (version 5) UUID in the UpgradeCode's namespace: a file keeps its component GUID
# from one build to the next, which is what lets Windows Installer match it across versions.
uuid5() {
  local ns=${1//-/} hex
  hex=$( { printf '%b' "$(sed 's/../\\x&/g' <<<"$ns")"; printf '%s' "$2"; } | sha1sum | cut -c1-32)
  printf '%s-%s-5%s-%x%s-%s\n' "${hex:0:8}" "${hex:8:4}" "${hex:13:3}" $(( (0x${hex:16:1} & 3) | 8 )) \
    "${hex:17:3}" "${hex:20:12}"
}
short_id() { printf '%s' "$1" | sha1sum | cut -c1-24; }
xml() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' -e "s/'/\&apos;/g" <<<"$1"; }

refs=()
# One component per file, keyed by the file. Windows Installer wants a RemoveFolder for each
# folder in the user's profile, or a roaming profile may keep it after uninstall.
emit_dir() { # relative folder ("" for the top), indent
  local rel=$1 pad=$2 name path first=1 dir_id
  dir_id=INSTALLDIR
  [ -n "$rel" ] && dir_id=d_$(short_id "dir:$rel")
  while IFS= read -r name; do
    path=${rel:+$rel/}$name
    local id
    id=$(short_id "file:$path")
    echo "$pad<Component Id=\"c_$id\" Guid=\"$(uuid5 "$upgrade_code" "file:${path,,}")\" Win64=\"yes\">"
    echo "$pad  <File Id=\"f_$id\" Name=\"$(xml "$name")\" Source=\"$(xml "program/$path")\" KeyPath=\"yes\"/>"
    if [ $first = 1 ]; then
      echo "$pad  <RemoveFolder Id=\"r_${dir_id#d_}\" On=\"uninstall\"/>"
      first=0
    fi
    echo "$pad</Component>"
    refs+=("c_$id")
  done < <(cd "$folder/$rel" && find . -mindepth 1 -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort)
  while IFS= read -r name; do
    path=${rel:+$rel/}$name
    echo "$pad<Directory Id=\"d_$(short_id "dir:$path")\" Name=\"$(xml "$name")\">"
    emit_dir "$path" "$pad  "
    echo "$pad</Directory>"
  done < <(cd "$folder/$rel" && find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | LC_ALL=C sort)
}

{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">'
  echo '  <Fragment>'
  echo '    <DirectoryRef Id="INSTALLDIR">'
  emit_dir "" "      "
  echo '    </DirectoryRef>'
  echo '    <ComponentGroup Id="ProgramFiles">'
  for r in "${refs[@]}"; do echo "      <ComponentRef Id=\"$r\"/>"; done
  echo '    </ComponentGroup>'
  echo '  </Fragment>'
  echo '</Wix>'
} > "$work/files.wxs"
[ ${#refs[@]} -gt 0 ] || fail "no components generated"

icon=${VORNELL_MSI_ICON:-$(dirname "$folder")/vornell.ico}
defines=(-D "Version=$version")
if [ -f "$icon" ]; then
  cp "$icon" "$work/vornell.ico"
  defines+=(-D Icon=vornell.ico)
else
  icon=
  log "no $(dirname "$folder")/vornell.ico (VORNELL_MSI_ICON): the Apps list shows a generic icon"
fi

log "building $(basename "$out") (version $version) from $folder"
# wixl only warns about attributes it does not know and then leaves them out: any warning fails.
(cd "$work" && wixl -a x64 "${defines[@]}" -o "$work/vornell.msi" "$wxs" "$work/files.wxs") 2>"$work/wixl.log" \
  || { cat "$work/wixl.log" >&2; fail "wixl failed"; }
if grep -qiE 'warning|critical' "$work/wixl.log"; then cat "$work/wixl.log" >&2; fail "wixl warned"; fi

# wixl has no AllowSameVersionUpgrades: every build has a new ProductCode, so without it a
# rebuilt package of the same version would install beside the old one. The upgrade row's
# maximum is made inclusive (msidbUpgradeAttributesVersionMaxInclusive) in the built table.
mkdir "$work/idt"
msiinfo export "$work/vornell.msi" Upgrade | tr -d '\r' | awk -F'\t' -v OFS='\t' '
  NR > 3 && $7 == "WIX_UPGRADE_DETECTED" && int($5 / 512) % 2 == 0 { $5 += 512 } { printf "%s\r\n", $0 }' > "$work/idt/Upgrade.idt"
(cd "$work/idt" && msibuild "$work/vornell.msi" -i Upgrade.idt)

# --- checks: each reads the built package back
table() { msiinfo export "$work/vornell.msi" "$1" | tr -d '\r' | tail -n +4; }
check() { # description, then a command that must succeed
  local what=$1; shift
  "$@" || fail "$what"
  log "ok: $what"
}
has_row() { # table, row as tab-separated fields
  local rows
  rows=$(table "$1")
  grep -qxF "$2" <<<"$rows"
}

property() { table Property | awk -F'\t' -v k="$1" '$1 == k { print $2 }'; }
check "ProductVersion is $version" [ "$(property ProductVersion)" = "$version" ]
check "UpgradeCode is {$upgrade_code}" [ "$(property UpgradeCode | tr a-f A-F)" = "{${upgrade_code^^}}" ]
check "per-user: no ALLUSERS property" [ -z "$(property ALLUSERS)" ]
# Word Count bit 8: elevated privileges are not required.
word_count=$(msiinfo suminfo "$work/vornell.msi" | sed -n 's/^Source: \([0-9]*\).*/\1/p')
check "per-user: the package asks for no elevation (word count $word_count)" \
  [ $(( ${word_count:-0} & 8 )) -ne 0 ]
check "x64 package" [ "$(msiinfo suminfo "$work/vornell.msi" | sed -n 's/^Template: //p')" = "x64;1033" ]
check "installs under LocalAppDataFolder\\Programs\\Vornell" \
  has_row Directory $'INSTALLDIR\tUserProgramsFolder\tVornell'
check "  (Programs in LocalAppDataFolder)" has_row Directory $'UserProgramsFolder\tLocalAppDataFolder\tPrograms'

run_value='"[INSTALLDIR]vornell.exe" --hidden'
registry_value() { # key, name
  table Registry | K=$1 N=$2 awk -F'\t' '$2 == 1 && $3 == ENVIRON["K"] && $4 == ENVIRON["N"] { print $5 }'
}
check "starts at login: HKCU Run value Vornell = $run_value" \
  [ "$(registry_value 'Software\Microsoft\Windows\CurrentVersion\Run' Vornell)" = "$run_value" ]
# Credentials and preferences stay out of reach: HKCU values of its own, and no custom actions.
check "writes only its two HKCU values" [ "$(table Registry | awk -F'\t' '{ print $2 "|" $3 "|" $4 }' | LC_ALL=C sort | tr '\n' ' ')" \
  = '1|Software\Kestrine\Vornell|StartMenuShortcut 1|Software\Microsoft\Windows\CurrentVersion\Run|Vornell ' ]
check "runs no custom actions" [ -z "$(table CustomAction)" ]
check "Start menu shortcut \"Vornell\" to [INSTALLDIR]vornell.exe" \
  [ "$(table Shortcut | awk -F'\t' '$3 == "Vornell" { print $2 "|" $5 "|" $12 }')" = 'ProgramMenuFolder|[INSTALLDIR]vornell.exe|INSTALLDIR' ]
check "a newer installed version refuses a downgrade" \
  has_row LaunchCondition $'NOT WIX_DOWNGRADE_DETECTED\tA newer version of Vornell is already installed.'
check "replaces older versions and a rebuild of $version" \
  [ "$(table Upgrade | awk -F'\t' '$7 == "WIX_UPGRADE_DETECTED" { print $2 "|" $3 "|" int($5 / 512) % 2 }')" = "|$version|1" ]
check "removes the older product before installing" \
  [ -n "$(table InstallExecuteSequence | awk -F'\t' '$1 == "RemoveExistingProducts"')" ]
if [ -n "$icon" ]; then
  check "Apps list icon" [ "$(property ARPPRODUCTICON)" = vornell.ico ]
fi

# Every file of the folder, byte for byte, where the installer puts it: msiextract reads the
# cabinet through the File, Component and Directory tables, so a component left out of the
# feature (wixl still lists its file) shows up as missing here.
msiextract -C "$work/extracted" "$work/vornell.msi" >/dev/null
files=$(cd "$folder" && find . -type f | wc -l)
check "every file of the folder ($files), in Programs\\Vornell" \
  diff -r "$folder" "$work/extracted/Programs/Vornell"
check "one component GUID per file" \
  [ "$(table Component | cut -f2 | LC_ALL=C sort | uniq -d)" = "" ]

mkdir -p "$(dirname "$out")"
mv "$work/vornell.msi" "$out"
log "wrote $out ($(du -h "$out" | cut -f1))"
