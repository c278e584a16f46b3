#!/usr/bin/env bash
# Runs one end-to-end scenario against the built executable in a temporary
# home, under Xvfb, with its own D-Bus session unless E2E_NO_BUS=1.
# usage: run.sh <farrowlune binary> <scenario> [farrowlune-driver binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1
scenario=$2
# Scenarios that write a library before the window opens use the driver.
driver=${3:-}
home=$(mktemp -d)
trap '[ -n "${E2E_KEEP:-}" ] || rm -rf "$home"' EXIT
mkdir -p "$home/bin" "$home/run"
chmod 700 "$home/run"
# Records what the application hands to the system browser.
cat > "$home/bin/xdg-open" <<EOS
#!/bin/sh
printf '%s\n' "\$*" >> "$home/opened.txt"
EOS
chmod +x "$home/bin/xdg-open"
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state
export XDG_CACHE_HOME=$home/.cache XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
export PATH="$home/bin:$PATH" SHELL=/bin/false E2E_OPENED=$home/opened.txt FARROWLUNE_BIN=$bin FARROWLUNE_DRIVER=$driver NO_COLOR=1
# Without a GPU the application draws through shared memory (see
# src/platform/rendering.h), where WebDriver's screenshots of a page that no
# longer repaints never return; the scenarios that take them keep WebKit's own
# renderer unless E2E_APP_RENDERER=1 leaves the choice to the application.
if [ "${E2E_APP_RENDERER:-}" != 1 ]; then
  export WEBKIT_DISABLE_DMABUF_RENDERER=${WEBKIT_DISABLE_DMABUF_RENDERER:-0}
fi
cmd=(xvfb-run -a -s "-screen 0 1280x1024x24" node "$here/e2e.mjs" "$scenario")
if [ "${E2E_NO_BUS:-}" = 1 ]; then
  unset DBUS_SESSION_BUS_ADDRESS
  exec "${cmd[@]}"
fi
exec dbus-run-session -- "${cmd[@]}"
