#!/usr/bin/env bash
# Builds the tests again under AddressSanitizer + UndefinedBehaviorSanitizer,
# and under ThreadSanitizer for the threaded tests, and runs them.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXDSP_WERROR=ON \
      -DVEXDSP_SANITIZE=address,undefined
cmake --build build-asan
# The server tests run on the wall clock against real servers; under the
# sanitizers the engine runs several times slower than the servers pace it.
ctest --test-dir build-asan --output-on-failure -j2 -LE "install|servers|quality"

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXDSP_WERROR=ON \
      -DVEXDSP_SANITIZE=thread
cmake --build build-tsan
ctest --test-dir build-tsan --output-on-failure -j2 -L threads
