#!/bin/bash
# vornell.exe under Wine, end to end, inside the headless desktop: it starts and shows its window,
# pairs against the development hub on loopback by typing the code, goes live, rings and sends
# receipts; a second copy presents the first and exits 0; closing hides; --hidden starts hidden.
# Screenshots of the pair screen and the alarm card go to docs/.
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
shoot() { sleep 1; import -window "$(window)" "$root/docs/$1.png"; log "screenshot docs/$1.png"; }
# Read whole before grep: grep -q closing the pipe early fails the hub command under pipefail.
receipts() { "$hub" receipts --port "$port"; }
# The hub keeps each receipt's frame as text, so its quotes arrive escaped.
has_receipt() { local all; all=$(receipts) && grep -qF "\\\"outcome\\\":\\\"$1\\\"" <<<"$all"; }
link_open() { local links; links=$("$hub" links --port "$port") && grep -q '"open": *1' <<<"$links"; }
focus() { xdotool windowactivate --sync "$(window)" >/dev/null 2>&1 || xdotool windowfocus --sync "$(window)" >/dev/null 2>&1 || true; }

"$hub" serve --port 0 --state "$work/hub.json" >"$work/hub.log" 2>&1 &
pids+=($!)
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
# A key acknowledges once the card has been on screen for 0.6 s.
sleep 1
focus
xdotool key Return
wait_for 20 has_receipt acknowledged || fail "no \"acknowledged\" receipt after Return"
log "acknowledged with Return"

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
focus
xdotool key alt+F4
wait_for 10 no_window || fail "the window is still visible after closing it"
kill -0 "$first" 2>/dev/null || fail "the program ended when its window was closed"

log "a second copy presents the first and exits 0"
status=0
timeout 60 wine "$out/vornell.exe" >"$work/vornell-second.log" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the second copy exited with $status"
wait_for 10 has_window || fail "the second copy did not bring the first one's window back"

log "--hidden starts without a window"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wine "$out/vornell.exe" --hidden >"$work/vornell-hidden.log" 2>&1 &
pids+=($!)
wait_for 20 link_open || fail "the hidden copy did not go live"
sleep 2
no_window || fail "--hidden showed a window"
timeout 60 wine "$out/vornell.exe" >/dev/null 2>&1 || true
wait_for 10 has_window || fail "a second copy did not present the hidden first one"

# Wine never changes DPI under a running window, but starts programs at the DPI its registry
# names: at 150 % the Qt view inside the host window must be scaled too (the window itself is
# held to the 1280-pixel screen, so its size proves nothing; the screenshot shows the text).
log "started again at 144 DPI"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
wine "$out/vornell.exe" >"$work/vornell-144.log" 2>&1 &
pids+=($!)
wait_for 60 has_window || fail "no window at 144 DPI"
wait_for 20 link_open || fail "no live link at 144 DPI"
shoot windows-home-150-percent

log "passed"
echo "Receipts the hub holds:"
receipts
