#!/bin/bash
# vornell.exe under Wine, end to end, inside the headless desktop: it starts and shows its window,
# pairs against the development hub on loopback by typing the code, goes live, rings and sends
# receipts; an alarm with the window closed raises it fitted to the card, Return acknowledges and
# hides it, and the window comes back at its earlier place; a second copy presents the first and
# exits 0; --hidden starts hidden; the link over wss:// (Schannel) is refused until the hub's
# authority is trusted in the test's Wine prefix; secrets over 6 KB round-trip through the
# Credential Manager.
# Screenshots go to build-windows/screenshots/ (VORNELL_REFRESH_DOCS=1: to docs/, for the README).
# Usage: scripts/test-windows-program.sh [folder with vornell.exe]   (scripts/build-windows.sh --test)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/build-windows/vornell}

if [ -z "${VORNELL_WINE_INNER:-}" ]; then
  [ -f "$out/vornell.exe" ] || { echo "no $out/vornell.exe: run scripts/build-windows.sh first"; exit 1; }
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build build -j2 --target vornell-devhub
  VORNELL_WINE_INNER=1 exec bash scripts/headless.sh bash scripts/test-windows-program.sh "$out"
fi

hub=$root/build/tools/devhub/vornell-devhub
work=$(mktemp -d /tmp/vornell-wine.XXXXXX)
shots=$root/build-windows/screenshots
[ -n "${VORNELL_REFRESH_DOCS:-}" ] && shots=$root/docs
mkdir -p "$shots"
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko install prompts in a prefix that lives for one run.
export WINEDLLOVERRIDES="mscoree=;mshtml="
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

log() { echo "windows test: $*"; }
fail() {
  log "FAILED: $*"
  echo "--- vornell.exe output"; cat "$work"/vornell*.log 2>/dev/null || true
  echo "--- hub"; tail -20 "$work/hub.log" || true
  exit 1
}
window() { xdotool search --onlyvisible --name '^Vornell$' 2>/dev/null | head -n 1; }
wait_for() { # seconds, then a command that must succeed
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
has_window() { [ -n "$(window)" ]; }
no_window() { [ -z "$(window)" ]; }
shoot() { sleep 1; import -window "$(window)" "$shots/$1.png"; log "screenshot $shots/$1.png"; }
# The window's place and size on the screen: "x y width height".
placement() { xdotool getwindowgeometry --shell "$(window)" | awk -F= '{ v[$1] = $2 } END { print v["X"], v["Y"], v["WIDTH"], v["HEIGHT"] }'; }
# Read whole before grep: grep -q closing the pipe early fails the hub command under pipefail.
receipts() { "$hub" receipts --port "$port"; }
# The hub keeps each receipt's frame as text, so its quotes arrive escaped.
has_receipt() { local all; all=$(receipts) && grep -qF "\\\"outcome\\\":\\\"$1\\\"" <<<"$all"; }
# A receipt for one event: its id and outcome in the same frame.
has_receipt_for() {
  local all; all=$(receipts) || return 1
  grep -F "\\\"id\\\":\\\"$1\\\"" <<<"$all" | grep -qF "\\\"outcome\\\":\\\"$2\\\""
}
link_open() { local links; links=$("$hub" links --port "$port") && grep -q '"open": *1' <<<"$links"; }
focus() { xdotool windowactivate --sync "$(window)" >/dev/null 2>&1 || xdotool windowfocus --sync "$(window)" >/dev/null 2>&1 || true; }

"$hub" serve --port 0 --state "$work/hub.json" >"$work/hub.log" 2>&1 &
pids+=($!); disown
wait_for 10 grep -q '^trigger CA certificate: ' "$work/hub.log" || fail "the development hub did not start"
port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/hub.log")
code=$(sed -n 's/^pairing code: //p' "$work/hub.log")

log "creating the Wine prefix"
wineboot -i >/dev/null 2>&1
wineserver -w
# The hub's address, as a person would have typed it before.
appdata=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/vornell
mkdir -p "$appdata"
printf '{\n  "vornell.base_url": "http://127.0.0.1:%s"\n}\n' "$port" >"$appdata/preferences.json"

# The Windows sound output, through Wine's PulseAudio driver into the desktop's null sink, and
# with every audio driver switched off.
log "tst_wave_out_player.exe"
WINEPATH="$out" wine "$root/build-windows/tests/tst_wave_out_player.exe" || fail "the waveOut player test failed"
log "tst_wave_out_player.exe without audio drivers"
WINEPATH="$out" WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winepulse.drv,winealsa.drv,wineoss.drv=d" \
  wine "$root/build-windows/tests/tst_wave_out_player.exe" || fail "the waveOut player test without devices failed"

# Wine has none of the fonts Windows asks for by name (Segoe UI, Tahoma, MS Shell Dlg) and falls
# back to a serif; this prefix maps them to the machine's DejaVu Sans, so the pictures show a
# sans-serif as Windows would.
fonts='HKCU\Software\Wine\Fonts\Replacements'
for family in "Segoe UI" "Tahoma" "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif"; do
  wine reg add "$fonts" /v "$family" /d "DejaVu Sans" /f >/dev/null 2>&1
done

# The system's message font larger than the theme's body text (12 pt against the theme's own
# size), as after a person enlarges Windows' text: a font change must keep the theme's font, and
# a picture of the window shows whether it did. A LOGFONTW: height -21, weight 400, Tahoma.
face=$(printf 'Tahoma' | iconv -t UTF-16LE | od -An -v -tx1 | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
zeros=$(printf '00,%.0s' $(seq $((64 - 12))) | sed 's/,$//')
wine reg add 'HKCU\Control Panel\Desktop\WindowMetrics' /v MessageFont /t REG_BINARY \
  /d "$(echo "eb,ff,ff,ff,00,00,00,00,00,00,00,00,00,00,00,00,90,01,00,00,00,00,00,01,00,00,00,00,$face,$zeros" | tr -d ',')" \
  /f >/dev/null 2>&1

# Windows 10 and later always have the apps' light/dark setting; a fresh Wine prefix does not.
personalize='HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize'
wine reg add "$personalize" /v AppsUseLightTheme /t REG_DWORD /d 1 /f >/dev/null 2>&1

log "starting vornell.exe"
start=$SECONDS
wine "$out/vornell.exe" >"$work/vornell.log" 2>&1 &
first=$!
pids+=($first)
wait_for 90 has_window || fail "no window within 90 s"
log "window shown after $((SECONDS - start)) s"
shoot windows-pair-screen

focus
xdotool type --delay 40 "$(echo "$code" | tr 'A-Z' 'a-z')"
xdotool key Return
wait_for 30 link_open || fail "no live link after pairing"
log "paired and live"
shoot windows-home-screen

"$hub" ring --port "$port" --title "Wake up" --body "Rung from the development hub" >/dev/null
wait_for 20 has_receipt rang || fail "no \"rang\" receipt"
log "rang; the hub holds the receipt"
shoot windows-alarm-card
# The whole screen: the tray icon and the alarm's balloon beside the window.
import -window root "$shots/windows-alarm-screen.png"
# A key acknowledges once the card has been on screen for 0.6 s.
sleep 1
focus
xdotool key Return
wait_for 20 has_receipt acknowledged || fail "no \"acknowledged\" receipt after Return"
log "acknowledged with Return"

log "a font change keeps the theme's font"
import -window "$(window)" "$work/before-font-change.png"
WINEPATH="$out" wine "$root/build-windows/tests/broadcast_font_change.exe" || fail "the font change broadcast failed"
wait_for 10 grep -q "installed fonts changed" "$work/vornell.log" || fail "the font change did not reach the program"
sleep 1
import -window "$(window)" "$work/after-font-change.png"
changed=$(compare -metric AE "$work/before-font-change.png" "$work/after-font-change.png" null: 2>&1 || true)
# Another font moves every line of text, thousands of pixels; a live figure that changes
# meanwhile (the events counter) is a few dozen.
if ! [ "$changed" -lt 1000 ] 2>/dev/null; then
  cp "$work/before-font-change.png" "$work/after-font-change.png" "$shots/"
  fail "the window changed after a font change ($changed pixels differ; both pictures in $shots)"
fi
log "$changed pixels changed"

log "switching Windows to dark apps while it runs"
# Mean grey of the window, 0 (black) to 1 (white).
lightness() { import -window "$(window)" png:- | convert - -colorspace Gray -format '%[fx:mean]' info:; }
is_dark() { awk -v l="$(lightness)" 'BEGIN { exit !(l < 0.4) }'; }
light=$(lightness)
wine reg add "$personalize" /v AppsUseLightTheme /t REG_DWORD /d 0 /f >/dev/null 2>&1
wait_for 10 is_dark || fail "the window stayed light (mean $light, now $(lightness)) after the switch to dark"
log "window lightness $light before, $(lightness) after"
shoot windows-home-dark

log "closing the window hides it"
before=$(placement)
focus
xdotool key alt+F4
wait_for 10 no_window || fail "the window is still visible after closing it"
kill -0 "$first" 2>/dev/null || fail "the program ended when its window was closed"

log "an alarm with the window closed raises it, centred and fitted to the card"
"$hub" ring --port "$port" --id hidden-window-alarm --title "Wake up" --body "The window was closed" >/dev/null
wait_for 20 has_window || fail "the alarm did not raise the closed window"
wait_for 20 has_receipt_for hidden-window-alarm rang || fail "no \"rang\" receipt for the alarm"
# The fit follows the card's first frame.
sleep 1
read -r x y w h <<<"$(placement)"
log "window at $x,$y, ${w}x$h (before the alarm: $before)"
[ "$w $h" != "$(cut -d' ' -f3,4 <<<"$before")" ] || fail "the window kept its size instead of fitting the card"
awk -v x="$x" -v y="$y" -v w="$w" -v h="$h" \
  'BEGIN { dx = x + w / 2 - 640; dy = y + h / 2 - 400; exit !(dx * dx <= 576 && dy * dy <= 576) }' \
  || fail "the fitted window is not centred on the 1280x800 screen"
shoot windows-hidden-window-alarm
# A key acknowledges once the card has been on screen for 0.6 s.
sleep 1
focus
xdotool key Return
wait_for 20 has_receipt_for hidden-window-alarm acknowledged || fail "no \"acknowledged\" receipt for the alarm"
wait_for 10 no_window || fail "the window raised for the alarm stayed up after it was acknowledged"
log "acknowledged; the window hid again"

log "a second copy presents the first and exits 0, at the window's earlier place"
status=0
timeout 60 wine "$out/vornell.exe" >"$work/vornell-second.log" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the second copy exited with $status"
wait_for 10 has_window || fail "the second copy did not bring the first one's window back"
sleep 0.5
[ "$(placement)" = "$before" ] || fail "the window came back at $(placement), not where it was ($before)"

log "--hidden starts without a window"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wine "$out/vornell.exe" --hidden >"$work/vornell-hidden.log" 2>&1 &
pids+=($!); disown
wait_for 20 link_open || fail "the hidden copy did not go live"
sleep 2
no_window || fail "--hidden showed a window"
timeout 60 wine "$out/vornell.exe" >/dev/null 2>&1 || true
wait_for 10 has_window || fail "a second copy did not present the hidden first one"

log "secrets over 6 KB through the Credential Manager"
WINEPATH="$out" wine "$root/build-windows/tests/tst_windows_credentials.exe" || fail "the credential store test failed"

# The link over wss:// through Schannel, against the hub's TLS port: refused while the hub's
# authority is unknown, live once the test's prefix (and nothing else) trusts it.
log "wss:// refused without the hub's authority"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
tls_port=$(sed -n 's/^trigger port: \([0-9]*\)$/\1/p' "$work/hub.log")
ca=$(sed -n 's/^trigger CA certificate: //p' "$work/hub.log")
# Only the address changes: the file also holds the cursor, the history and what was handled.
set_base_url() {
  sed -i "s#\"vornell.base_url\": *\"[^\"]*\"#\"vornell.base_url\": \"$1\"#" "$appdata/preferences.json"
  grep -qF "\"vornell.base_url\": \"$1\"" "$appdata/preferences.json" || fail "could not set the hub address to $1"
}
set_base_url "https://localhost:$tls_port"
wine "$out/vornell.exe" --hidden >"$work/vornell-wss-untrusted.log" 2>&1 &
pids+=($!); disown
# The client refuses the certificate once the hub has sent it, so the hub sees no failure of its own.
wait_for 30 grep -q 'SSL handshake failed: .*not trusted' "$work/vornell-wss-untrusted.log" \
  || fail "the program did not refuse the hub's certificate"
sleep 2
link_open && fail "a link opened to a hub whose certificate is not trusted"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

log "wss:// live once the prefix trusts the hub's authority"
# The machine's root store in the registry, as Windows keeps it: the certificate under its SHA-1
# thumbprint, as a serialized element (property 32, the certificate itself).
der=$work/ca.der
openssl x509 -in "$ca" -outform DER -out "$der"
thumb=$(openssl x509 -in "$ca" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'a-f' 'A-F')
size=$(printf '%08x' "$(stat -c %s "$der")")
blob="20,00,00,00,01,00,00,00,${size:6:2},${size:4:2},${size:2:2},${size:0:2},$(od -An -v -tx1 "$der" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')"
{
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\%s]\n' "$thumb"
  printf '"Blob"=hex:%s\n' "$blob"
} >"$work/ca.reg"
wine reg import "$work/ca.reg" >/dev/null 2>&1 || fail "could not add the hub's authority to the prefix"
wine "$out/vornell.exe" --hidden >"$work/vornell-wss.log" 2>&1 &
pids+=($!); disown
wait_for 60 link_open || fail "no live link over wss:// with the hub's authority trusted"
log "live over wss://"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
set_base_url "http://127.0.0.1:$port"

# Wine never changes DPI under a running window, but starts programs at the DPI its registry
# names: at 150 % the Qt view inside the host window must be scaled too (the window itself is
# held to the 1280-pixel screen, so its size proves nothing; the screenshot shows the text).
# With Qt's own options among its arguments, which are the program's and not Qt's: Qt given
# "-platform offscreen" would find no such plug-in and end the program before any window.
log "started again at 144 DPI, with arguments Qt would take as its own"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
wine "$out/vornell.exe" -platform offscreen -reverse >"$work/vornell-144.log" 2>&1 &
pids+=($!); disown
wait_for 60 has_window || fail "no window at 144 DPI"
wait_for 20 link_open || fail "no live link at 144 DPI"
shoot windows-home-150-percent
# Five starts and a change of address later, each alarm has rung exactly once.
rangs=$(receipts | grep -oF '\"outcome\":\"rang\"' | wc -l)
[ "$rangs" = 2 ] || fail "the hub holds $rangs \"rang\" receipts for its 2 alarms: one rang again after a restart"

version=$(sed -n 's/^project(vornell VERSION \([0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
msi=$root/build-windows/vornell-$version-x64.msi
if [ -f "$msi" ]; then
  log "the installer: install, start at login, upgrade, uninstall"
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  bash scripts/test-windows-installer.sh "$msi" "$out" || fail "the installer test failed"
fi

log "passed"
echo "Receipts the hub holds:"
receipts
