#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer in a build directory of
# their own and runs both side by side for a bounded time.
#   tests/fuzz/run.sh [seconds per target, default 30] [build dir, default build-fuzz]
# New inputs are kept in <build dir>/corpus/<target>, so a longer run goes on
# where the last one ended; a crash leaves its input in <build dir>/crashes.
# Exits 77 (skipped) without clang, 1 when a target found something.
set -e
seconds="${1:-30}"
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${2:-$src/build-fuzz}"
targets="transcript_fuzz modbus_reply_fuzz"
if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ is not installed: fuzz targets skipped"
    exit 77
fi
CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DBRAKVEL_FUZZ=ON -DBRAKVEL_TESTS=OFF >/dev/null
# FUZZ_JOBS bounds the build's parallel jobs: in the test suite it runs
# beside tightly timed tests, which a build on every core would disturb.
cmake --build "$build" --target $targets -j "${FUZZ_JOBS:-$(nproc)}" >/dev/null
mkdir -p "$build/crashes"
pids=""
for target in $targets; do
    mkdir -p "$build/corpus/$target"
    # The daemon's log lines go to standard error; libFuzzer keeps its own
    # report and the sanitizers' on a copy of it.
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$target-" "$build/corpus/$target" "$src/tests/fuzz/seeds/$target" \
        >"$build/$target.log" 2>&1 &
    pids="$pids $!"
done
status=0
for pid in $pids; do
    wait "$pid" || status=1
done
for target in $targets; do
    echo "== $target"
    grep -E "^(#[0-9]+ *DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)" \
        "$build/$target.log" || tail -n 20 "$build/$target.log"
done
exit $status
