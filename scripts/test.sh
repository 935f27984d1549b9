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
ctest --output-on-failure -j "$jobs"
