#!/usr/bin/env bash
# Installs what is needed, builds a preset (default: "default") and runs the whole test suite
# inside a private session bus, an unlocked keyring and a virtual X display.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh
scripts/build.sh "$preset"
exec scripts/session.sh ctest --preset "$preset" -j "$(nproc)"
