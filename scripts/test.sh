#!/usr/bin/env bash
# Installs what is needed, builds a preset (default: "default") and runs the whole test suite
# inside a private session bus, an unlocked keyring and a virtual X display.
# Exits non-zero when anything fails. Prints the wall time of each step.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
source scripts/stage.sh
trap stage_table EXIT
stage "setup" scripts/setup.sh
stage "build $preset" scripts/build.sh "$preset"
stage "tests $preset" scripts/session.sh ctest --preset "$preset" -j "$(nproc)"
