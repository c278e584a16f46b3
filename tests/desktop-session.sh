#!/usr/bin/env bash
# Runs a program inside a private D-Bus session that has an unlocked
# gnome-keyring (Secret Service) and dunst (notification server) on a private
# Xvfb display, then stops them. Usage: desktop-session.sh PROGRAM [ARGS...]
set -u
if [ -z "${FARROWLUNE_DESKTOP_SESSION:-}" ]; then
  export FARROWLUNE_DESKTOP_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
xvfb_pid=""
dunst_pid=""
keyring_pid=""
cleanup() {
  for p in $dunst_pid $keyring_pid $xvfb_pid; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/runtime" "$work/data" "$work/home"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" HOME="$work/home"

# The notification server needs a display; Xvfb picks a free one.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# An unlocked login keyring, so that no call waits for an unlock prompt.
printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
keyring_pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null \
  | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p')

# A server started by bus activation must find the display too.
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.UpdateActivationEnvironment "{'DISPLAY': '$DISPLAY'}" >/dev/null
: >"$work/dunstrc"
dunst -conf "$work/dunstrc" >"$work/dunst.log" 2>&1 &
dunst_pid=$!
for _ in $(seq 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications 2>/dev/null | grep -q true && break
  sleep 0.1
done

# The tests get the test-wide HOME from their own fixtures; the keyring and
# the notification server keep the folders above.
"$@"
