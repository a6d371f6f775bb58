#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the desktop companion. On a machine
# without a display it runs under a virtual X display and a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
headless=0
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    headless=1
    echo "No display here: korvo-desktop will run under a virtual X display (Xvfb) with a private session bus."
fi
scripts/setup.sh
scripts/build.sh default
app=build/default/bin/korvo-desktop
if ((headless)); then
    unset DBUS_SESSION_BUS_ADDRESS
    exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$app" "$@"
fi
exec "$app" "$@"
