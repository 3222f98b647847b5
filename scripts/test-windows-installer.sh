#!/bin/bash
# The Windows installer under Wine, in a throwaway prefix: a silent install puts the files under
# the user's AppData\Local\Programs\Vornell, the Start menu shortcut and the Run value in place,
# and the Run value's command starts the program; a newer package replaces it in place (files it
# dropped go, files it added come), an older one is refused, a rebuild of the same version
# replaces rather than installs beside it; uninstalling removes files, shortcut and Run value
# and keeps the preferences. Prints each step; exits non-zero on any failure.
#   bash scripts/test-windows-installer.sh [msi [folder]]
# msi: default build-windows/vornell-<version>-x64.msi (scripts/package-windows.sh); folder: the
# one it was built from (default build-windows/vornell), packaged again as the newer versions.
# With the Qt program and no DISPLAY, run it inside scripts/headless.sh; without a display Wine
# gets its null graphics driver, enough for the Qt-free host program.
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
abs() { case $1 in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }
version=$(sed -n 's/^project(vornell VERSION \([0-9]*\.[0-9]*\.[0-9]*\)[ )].*/\1/p' CMakeLists.txt)
msi=$(abs "${1:-$root/build-windows/vornell-$version-x64.msi}")
folder=$(abs "${2:-$root/build-windows/vornell}")

log() { echo "installer test: $*"; }
fail() { log "FAILED: $*"; exit 1; }
[ -f "$msi" ] || fail "no $msi: run scripts/package-windows.sh first"
[ -f "$folder/vornell.exe" ] || fail "no $folder/vornell.exe to build the newer packages from"

tmp=$(mktemp -d /tmp/vornell-msitest.XXXXXX)
export WINEPREFIX=$tmp/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko install prompts in a prefix that lives for one run.
export WINEDLLOVERRIDES="mscoree=;mshtml="
started=
cleanup() {
  [ -n "$started" ] && kill "$started" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

msi_property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v k="$2" '$1 == k { print $2 }'; }
old_version=$(msi_property "$msi" ProductVersion)
IFS=. read -r major minor build <<<"$old_version"
new_version=$major.$minor.$((build + 1))

# The newer version's folder: the same program less one file, plus one the older never had.
log "packaging $new_version from a copy of $folder"
cp -r "$folder" "$tmp/newer"
dropped=$(cd "$tmp/newer" && find . -type f ! -name vornell.exe -printf '%P\n' | LC_ALL=C sort | head -n 1)
[ -n "$dropped" ] || fail "$folder holds only vornell.exe; the upgrade check needs one more file"
rm "$tmp/newer/$dropped"
mkdir -p "$tmp/newer/licenses" && echo "only in $new_version" > "$tmp/newer/licenses/added.txt"
VORNELL_MSI_ICON=$(dirname "$folder")/vornell.ico
export VORNELL_MSI_ICON
VORNELL_MSI_VERSION=$new_version bash scripts/package-windows.sh "$tmp/newer" "$tmp/newer.msi" >"$tmp/package.log" 2>&1 \
  || { cat "$tmp/package.log"; fail "packaging $new_version"; }
VORNELL_MSI_VERSION=$new_version bash scripts/package-windows.sh "$tmp/newer" "$tmp/rebuilt.msi" >"$tmp/package.log" 2>&1 \
  || { cat "$tmp/package.log"; fail "packaging $new_version again"; }

# Upgrades match files by component GUID: a file both versions carry keeps its GUID.
guids() { msiinfo export "$1" Component | tr -d '\r' | tail -n +4 | awk -F'\t' '$6 ~ /^f_/ { print $6 "\t" $2 }' | LC_ALL=C sort; }
common=$(LC_ALL=C join -t $'\t' <(guids "$msi") <(guids "$tmp/newer.msi"))
old_only=$(LC_ALL=C join -t $'\t' -v 1 <(guids "$msi") <(guids "$tmp/newer.msi") | cut -f1)
[ "$(grep -c . <<<"$old_only")" -eq 1 ] && [ -n "$common" ] || fail "the two versions' files do not line up by component"
while IFS=$'\t' read -r _ a b; do [ "$a" = "$b" ] || fail "a file changed its component GUID between versions"; done <<<"$common"
log "ok: $(wc -l <<<"$common") files keep their component GUIDs from $old_version to $new_version"

log "creating Wine prefix"
wineboot -i >/dev/null 2>&1
if [ -z "${DISPLAY:-}" ]; then
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
fi
wineserver -w
log "prefix ready at ${SECONDS}s"

winvar() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
local_app_data=$(winvar LOCALAPPDATA)
app_data=$(winvar APPDATA)
install_dir="$local_app_data\\Programs\\Vornell"
unix_install_dir=$(winepath -u "$install_dir" 2>/dev/null)
start_menu=$(winepath -u "$app_data\\Microsoft\\Windows\\Start Menu\\Programs" 2>/dev/null)
prefs=$(winepath -u "$app_data\\vornell" 2>/dev/null)/preferences.json
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
expected_run="\"$install_dir\\vornell.exe\" --hidden"

msiexec() { # arguments; prints nothing, returns msiexec's status
  local status=0
  wine msiexec "$@" >/dev/null 2>&1 || status=$?
  wineserver -w
  return $status
}
run_value() { { wine reg query "$run_key" /v Vornell 2>/dev/null || true; } | tr -d '\r' | sed -n 's/^ *Vornell *REG_SZ *//p'; }
# The uninstall entries named Vornell, as "ProductCode DisplayVersion", wherever Windows keeps them.
entries() {
  local hive
  for hive in HKCU HKLM; do
    wine reg query "$hive\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2>/dev/null | tr -d '\r' |
      awk '/^HKEY_/ { n = split($0, p, "\\"); key = p[n]; name = ""; shown = "" }
           $1 == "DisplayName" { name = substr($0, index($0, "REG_SZ") + 10) }
           $1 == "DisplayVersion" { shown = substr($0, index($0, "REG_SZ") + 10) }
           /^$/ && name == "Vornell" { print key, shown; name = "" }
           END { if (name == "Vornell") print key, shown }'
  done
}
installed_files() { (cd "$unix_install_dir" && find . -type f -printf '%P\n' | LC_ALL=C sort); }
folder_files() { (cd "$1" && find . -type f -printf '%P\n' | LC_ALL=C sort); }
check() { # description, then a command that must succeed
  local what=$1; shift
  "$@" || fail "$what"
  log "ok: $what"
}
same() { [ "$1" = "$2" ] || { echo "  expected: $2"; echo "  found:    $1"; return 1; }; }
one_entry() { # ProductCode, version
  same "$(entries)" "$1 $2"
}

log "installing $(basename "$msi") (msiexec /i /qn)"
check "msiexec /i exits 0" msiexec /i "$(winepath -w "$msi")" /qn
check "the program's files under $install_dir" same "$(installed_files 2>/dev/null)" "$(folder_files "$folder")"
check "vornell.exe is the folder's, byte for byte" cmp -s "$unix_install_dir/vornell.exe" "$folder/vornell.exe"
check "Start menu shortcut Vornell.lnk to $install_dir\\vornell.exe" \
  grep -aqF "$install_dir\\vornell.exe" "$start_menu/Vornell.lnk"
check "Run value Vornell = $expected_run" same "$(run_value)" "$expected_run"
check "one uninstall entry, version $old_version" one_entry "$(msi_property "$msi" ProductCode)" "$old_version"

# Started the way the Run key's command line reads: the quoted program, then its arguments.
log "starting the Run value's command"
command=$(run_value)
[[ "$command" =~ ^\"([^\"]+)\"\ *(.*)$ ]] || fail "the Run value is not a quoted program and arguments"
program=${BASH_REMATCH[1]}
read -r -a arguments <<<"${BASH_REMATCH[2]}"
timeout 60 wine "$program" "${arguments[@]}" >"$tmp/run.log" 2>&1 &
started=$!
running() { local procs; procs=$(wine winedbg --command "info proc" 2>/dev/null) && grep -q "'vornell.exe'" <<<"$procs"; }
for _ in $(seq 60); do running && break; kill -0 "$started" 2>/dev/null || break; sleep 0.5; done
check "vornell.exe runs from $program ${arguments[*]}" running
sleep 3
check "  and is still running 3 s later" kill -0 "$started"
if [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null; then
  check "  without a window (--hidden)" \
    [ -z "$(xdotool search --onlyvisible --name '^Vornell$' 2>/dev/null)" ]
fi
kill "$started" 2>/dev/null || true
wait "$started" 2>/dev/null || true
started=
wineserver -w

log "upgrading to $new_version (msiexec /i newer /qn)"
check "msiexec /i exits 0" msiexec /i "$(winepath -w "$tmp/newer.msi")" /qn
check "the files are the newer version's: $dropped gone, licenses/added.txt there" \
  same "$(installed_files)" "$(folder_files "$tmp/newer")"
check "one uninstall entry, version $new_version" one_entry "$(msi_property "$tmp/newer.msi" ProductCode)" "$new_version"
check "Run value unchanged" same "$(run_value)" "$expected_run"
check "Start menu shortcut still there" test -f "$start_menu/Vornell.lnk"

log "installing the older $old_version over it"
if msiexec /i "$(winepath -w "$msi")" /qn; then fail "the older package installed over the newer"; fi
check "refused: still one entry, version $new_version" one_entry "$(msi_property "$tmp/newer.msi" ProductCode)" "$new_version"
check "  with the newer files" same "$(installed_files)" "$(folder_files "$tmp/newer")"

log "installing a rebuild of $new_version (a new ProductCode)"
check "msiexec /i exits 0" msiexec /i "$(winepath -w "$tmp/rebuilt.msi")" /qn
check "one uninstall entry, the rebuild's" one_entry "$(msi_property "$tmp/rebuilt.msi" ProductCode)" "$new_version"
check "  with the files in place" same "$(installed_files)" "$(folder_files "$tmp/newer")"

log "writing preferences.json under %APPDATA%\\vornell, then uninstalling (msiexec /x /qn)"
mkdir -p "$(dirname "$prefs")"
marker="{\"marker\": \"kept across uninstall $RANDOM\"}"
printf '%s\n' "$marker" > "$prefs"
check "msiexec /x exits 0" msiexec /x "$(winepath -w "$tmp/rebuilt.msi")" /qn
check "the install folder is gone" test ! -e "$unix_install_dir"
check "the Start menu shortcut is gone" test ! -e "$start_menu/Vornell.lnk"
check "the Run value is gone" same "$(run_value)" ""
check "no uninstall entry" same "$(entries)" ""
check "preferences.json is still there, unchanged" same "$(cat "$prefs" 2>/dev/null)" "$marker"
log "passed (${SECONDS}s)"
