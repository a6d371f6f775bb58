#!/usr/bin/env bash
# Installs what is needed, builds everything and starts the desktop companion.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
app=build/default/src/app/korvo-desktop
if [[ -x "$app" ]]; then
    exec "$app"
fi
echo "The build finished, but the desktop program is not built yet: only its libraries, tests and benchmarks exist so far."
