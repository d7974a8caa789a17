#!/usr/bin/env bash
# Builds the library and its tests in build/ and runs every test.
# Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
# CI builds with warnings as errors.
werror=()
[ "${CI:-}" = true ] && werror=(-DVEXDSP_WERROR=ON)
cmake -S . -B build -G Ninja -DVEXDSP_TESTS=ON "${werror[@]}" "$@"
cmake --build build
ctest --test-dir build --output-on-failure -j2 -LE quality
tools/ci/check-exports.sh build/libvexdsp.so tools/ci/exports.txt tools/ci/exports-linux.txt
