#!/usr/bin/env bash
# Configures and builds one preset (default: "default"). Extra arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
extra=()
# CI: warnings fail the build; line tables are all the debugging information its stack traces need.
[[ "${CI:-}" == "true" ]] && extra+=(-DKORVO_WERROR=ON -DKORVO_LINE_TABLES=ON)
cmake --preset "$preset" "${extra[@]}" "$@" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
