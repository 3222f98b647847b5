#!/bin/bash
# Runs a command inside a throwaway headless desktop: private HOME, PulseAudio with a null sink,
# Xvfb, a session bus that auto-starts nothing, an unlocked gnome-keyring, a tray host and the
# accessibility bus (AT-SPI).
# Usage: scripts/headless.sh COMMAND...   (exits with the command's status)
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/vornell-headless.XXXXXX)
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER

pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$tmp/pulse.log" \
  -L module-native-protocol-unix -L "module-null-sink sink_name=vornell_null rate=48000" \
  -L module-always-sink &
pulse=$!
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-sink vornell_null >/dev/null 2>&1

export VORNELL_SEALED_BUS_CONF=$here/sealed-session-bus.conf
# Inside this wrapper the real services are there: tests that need them must not skip.
export VORNELL_REQUIRE_SOUND=1 VORNELL_REQUIRE_DESKTOP=1
xvfb-run -a -s '-screen 0 1280x800x24' \
  dbus-run-session --config-file="$here/sealed-session-bus.conf" -- bash -c '
    echo -n ci | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    # The accessibility bus, for tests that read the program as a screen reader does.
    a11y=
    if [ -x /usr/libexec/at-spi-bus-launcher ]; then
      /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 & a11y=$!
    fi
    start_tray() { trayer --edge top --align right --widthtype pixel --width 100 --height 32 >/dev/null 2>&1 & tray=$!; }
    start_tray
    # A loaded machine can take seconds to bring the tray up, and now and then the tray fails
    # to open the display just made; it is started again until its panel is there.
    for _ in $(seq 100); do
      xwininfo -root -children 2>/dev/null | grep -q "\"panel\": (\"panel\" \"trayer\")" && break
      kill -0 $tray 2>/dev/null || start_tray
      sleep 0.1
    done
    sleep 0.2
    "$@"; rc=$?
    kill $tray $a11y 2>/dev/null
    exit $rc' bash "$@"
rc=$?
kill "$pulse" 2>/dev/null; wait "$pulse" 2>/dev/null
rm -rf "$tmp"
exit $rc
