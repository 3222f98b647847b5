#!/bin/bash
# Runs Vornell against a development hub on this machine: installs what is missing, builds,
# starts the hub and the program, and says how to pair and how to ring. Without a display it
# does the same inside the headless desktop, pairs, rings, acknowledges and writes screenshots.
# Ctrl+C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ -z "${VORNELL_RUN_INNER:-}" ]; then
  bash scripts/install-deps.sh
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build build -j2 --target vornell vornell-devhub
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    shots=${VORNELL_SCREENSHOTS:-$root/screenshots}
    mkdir -p "$shots"
    echo "No display here: running the demo inside a headless desktop; screenshots go to $shots"
    VORNELL_RUN_INNER=demo VORNELL_SCREENSHOTS=$shots exec bash scripts/headless.sh bash scripts/run.sh
  fi
  export VORNELL_RUN_INNER=interactive
fi

program=$root/build/host/linux/vornell
hub=$root/build/tools/devhub/vornell-devhub
profile=$(mktemp -d /tmp/vornell-run.XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$profile"
}
trap cleanup EXIT
trap 'echo; echo "Stopping."; exit 0' INT TERM

# The hub: an ephemeral port; its first lines name the port, the pairing code and the
# certificate authority that signs its HTTPS trigger port.
"$hub" serve --port 0 --state "$profile/hub.json" >"$profile/hub.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^trigger CA certificate: ' "$profile/hub.log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$profile/hub.log")
code=$(sed -n 's/^pairing code: //p' "$profile/hub.log")
ca=$(sed -n 's/^trigger CA certificate: //p' "$profile/hub.log")
[ -n "$port" ] && [ -n "$code" ] && [ -n "$ca" ] || { echo "the development hub did not start:"; cat "$profile/hub.log"; exit 1; }
url=http://127.0.0.1:$port
# A trigger URL of this hub's account: added as a sender, it rings this very device.
trigger=$("$hub" trigger --port "$port" --name "Me" --title "Ringing myself")
# Development only: the program trusts the hub's own authority for trigger URLs.
export VORNELL_DEV_TRIGGER_CA=$ca

# The program in a profile of its own, with the hub's address already filled in, and secrets
# under a keyring service of its own: the person's real pairing is never read or replaced.
export XDG_DATA_HOME=$profile/data XDG_CONFIG_HOME=$profile/config XDG_CACHE_HOME=$profile/cache
export VORNELL_DEV_KEYRING_SERVICE=com.kestrine.vornell.dev-run
mkdir -p "$XDG_DATA_HOME/vornell"
printf '{\n  "vornell.base_url": "%s"\n}\n' "$url" >"$XDG_DATA_HOME/vornell/preferences.json"

secret_service() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
if secret_service; then
  "$program" >"$profile/vornell.log" 2>&1 &
else
  # No keyring on this session: a private bus with an unlocked one, for this run only.
  dbus-run-session --config-file="$root/scripts/sealed-session-bus.conf" -- bash -c \
    'echo -n run | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$0"' \
    "$program" >"$profile/vornell.log" 2>&1 &
fi
pids+=($!)

ring_help="    $hub ring --port $port --title \"Wake up\""

if [ "$VORNELL_RUN_INNER" = interactive ]; then
  cat <<EOF

Vornell is running against a development hub at $url
  Pairing code:   $code
  The pair screen already has the hub's address; type the code and press "Pair this device".

Ring this device once it is paired:
$ring_help

Or ring yourself the way you would ring someone else: on the home screen press "+" (or Ctrl+N)
under "Senders", name it, paste this trigger URL and press "Add", then press "Ring":
    $trigger

The program's diagnostics: $profile/vornell.log
Press Ctrl+C to stop the program and the hub.
EOF
  tail -f "$profile/vornell.log" &
  pids+=($!)
  wait "${pids[1]}" || true
  echo "Vornell ended (see above)."
  exit 0
fi

# Demo without a display: pair through the screen, ring, acknowledge, photograph each step.
shots=$VORNELL_SCREENSHOTS
shoot() { sleep 0.7; import -window root "$shots/$1.png"; echo "  screenshot: $shots/$1.png"; }
window() { xdotool search --onlyvisible --name '^Vornell$' 2>/dev/null | head -n 1; }
for _ in $(seq 100); do [ -n "$(window)" ] && break; sleep 0.1; done
[ -n "$(window)" ] || { echo "the program's window did not appear:"; cat "$profile/vornell.log"; exit 1; }
echo "Pairing code: $code (typed into the pair screen)"
shoot 1-pair-screen
xdotool windowfocus --sync "$(window)" >/dev/null 2>&1 || true
xdotool type --delay 30 "$(echo "$code" | tr 'A-Z' 'a-z')"
xdotool key Return
for _ in $(seq 100); do "$hub" links --port "$port" 2>/dev/null | grep -q '"open": *1' && break; sleep 0.1; done
shoot 2-home-screen
echo "Ringing: $hub ring --port $port --title \"Wake up\""
"$hub" ring --port "$port" --title "Wake up" --body "Demo ring from the development hub" >/dev/null
shoot 3-alarm-card
# A key acknowledges once the card has been on screen for 0.6 s.
sleep 1
xdotool windowfocus --sync "$(window)" >/dev/null 2>&1 || true
xdotool key Return
sleep 1
shoot 4-after-acknowledge
echo "Adding this hub's trigger as a sender (Ctrl+N, name, URL, Enter) and ringing it"
xdotool windowfocus --sync "$(window)" >/dev/null 2>&1 || true
xdotool key ctrl+n
sleep 0.5
xdotool type --delay 20 "Me"
xdotool key Tab
xdotool type --delay 5 "$trigger"
shoot 5-sender-sheet
xdotool key Return
# The row appears once the keyring has the list; focus is back on "+", and the next two stops
# are the new row's Edit and Ring.
sleep 2
xdotool key Tab Tab space
sleep 1
shoot 6-rung-through-the-trigger
sleep 1
xdotool windowfocus --sync "$(window)" >/dev/null 2>&1 || true
xdotool key Return
sleep 1
shoot 7-home-with-sender
echo "Receipts the hub holds:"
"$hub" receipts --port "$port"
echo "The program's diagnostics:"
cat "$profile/vornell.log"
