# Sourced by the test and CI scripts: `stage NAME COMMAND...` runs the command and prints its wall
# time; the times are collected in stage_times for a closing table.
stage_times=()
stage() {
    local name="$1" start=$SECONDS status=0
    shift
    echo "=== $name"
    "$@" || status=$?
    local took=$((SECONDS - start))
    stage_times+=("$(printf '%-16s %5d s%s' "$name" "$took" "$( ((status)) && echo "  (failed: $status)")")")
    echo "=== $name: ${took} s"
    return "$status"
}
stage_table() {
    echo "=== stage times:"
    printf '  %s\n' "${stage_times[@]}"
}
