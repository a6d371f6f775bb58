#!/usr/bin/env bash
# Runs a keyring test in a session of its own: a private D-Bus session bus and a gnome-keyring
# unlocked with a test password, over a throw-away home, so that the user's keyring is never
# touched, also when the suite already runs inside scripts/session.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
home="$(mktemp -d /tmp/korvo-keyring-XXXXXX)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset KORVO_IN_SESSION DBUS_SESSION_BUS_ADDRESS
"$here/../../scripts/session.sh" "$@"
