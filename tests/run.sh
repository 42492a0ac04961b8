#!/usr/bin/env bash
# Builds Ravlo and runs the whole test suite.
#   tests/run.sh [BUILD_DIR] [extra cmake arguments...]
# e.g. tests/run.sh build-asan -DRAVLO_SANITIZE=ON
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift || true
cmake -S . -B "$build_dir" -DRAVLO_TESTS=ON "$@"
cmake --build "$build_dir" -j"$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
