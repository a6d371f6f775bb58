#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring and an Xvfb
# display, so tests never touch the user's own session.
set -euo pipefail
if [[ "${KORVO_IN_SESSION:-}" != "1" ]]; then
    export KORVO_IN_SESSION=1
    # WebKit's sandbox cannot start as root in a container; test runs only.
    export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
    export NO_AT_BRIDGE=1
    unset DBUS_SESSION_BUS_ADDRESS
    # -noreset: without it Xvfb resets whenever its last client leaves and refuses the
    # connections that arrive meanwhile (a test's next program or window lookup failed to open
    # the display).
    exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$0" "$@"
fi
if command -v gnome-keyring-daemon >/dev/null; then
    eval "$(printf 'korvo-test' | timeout 10 gnome-keyring-daemon --unlock --components=secrets 2>/dev/null || true)"
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
fi
exec "$@"
