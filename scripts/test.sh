#!/bin/sh
# Installs the dependencies, builds brakvel and runs the whole test suite.
# BRAKVEL_SANITIZE=ON builds and runs it under AddressSanitizer and UBSan.
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
sanitize="${BRAKVEL_SANITIZE:-OFF}"
build="build"
[ "$sanitize" = "ON" ] && build="build-sanitize"
jobs="$(nproc)"
cmake -S . -B "$build" -DBRAKVEL_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
# Without a system logger the daemon's syslog lines go to the system console
# (LOG_CONS); where that is a slow serial line, one write can hold a daemon
# under test up for seconds. For the suite's run a sink takes them instead
# and keeps them in Testing/syslog.log.
if [ ! -e /dev/log ] && [ -w /dev ]; then
    mkdir -p Testing
    socat -u UNIX-RECV:/dev/log OPEN:Testing/syslog.log,creat,append &
    sink=$!
    trap 'kill "$sink" 2>/dev/null; rm -f /dev/log' EXIT
    tries=0
    while [ ! -S /dev/log ] && [ "$tries" -lt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
fi
ctest --output-on-failure -j "$jobs"
