#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for the given seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/setup.sh
scripts/build.sh fuzz
shopt -s nullglob
ran=0
for target in build/fuzz/tests/fuzz/fuzz_*; do
    [[ -x "$target" ]] || continue
    name=$(basename "$target")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    [[ -d "tests/fuzz/seeds/${name#fuzz_}" ]] && seeds+=("tests/fuzz/seeds/${name#fuzz_}")
    echo "fuzzing $name for ${seconds}s"
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        "$corpus" "${seeds[@]}" 2>&1 | tail -n 12
    ran=$((ran + 1))
done
echo "fuzz targets run: $ran"
