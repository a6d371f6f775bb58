#!/usr/bin/env bash
# Builds the libFuzzer targets in the sanitizer build (clang, ASan + UBSan: the "asan" preset
# holds the tests and the fuzz targets in one tree) and runs each for the given seconds, as many
# at once as there are processors. Exits non-zero when a target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/setup.sh
shopt -s nullglob
targets=()
for src in tests/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
done
extra=()
# CI: warnings fail the build; line tables are all the debugging information its stack traces need.
[[ "${CI:-}" == "true" ]] && extra+=(-DKORVO_WERROR=ON -DKORVO_LINE_TABLES=ON)
cmake --preset asan "${extra[@]}" >/dev/null
cmake --build --preset asan -j "$(nproc)" --target "${targets[@]}"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
fuzz_one() {
    local name="$1" seconds="$2" logs="$3"
    local target="build/asan/tests/fuzz/$name" corpus="build/asan/corpus/$name"
    mkdir -p "$corpus"
    local seeds=()
    [[ -d "tests/fuzz/seeds/${name#fuzz_}" ]] && seeds+=("tests/fuzz/seeds/${name#fuzz_}")
    local status=0
    ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer \
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        "$corpus" "${seeds[@]}" > "$logs/$name.log" 2>&1 || status=$?
    echo "fuzzed $name for ${seconds}s: status $status"
    tail -n 12 "$logs/$name.log"
    return "$status"
}
export -f fuzz_one
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$@"' _ {} "$seconds" "$logs"
echo "fuzz targets run: ${#targets[@]}"
