#!/usr/bin/env bash
# Compiler launcher that records each compile's CPU time (user, system) and
# wall time, one line per compile, appended to $VEXDSP_COMPILE_LOG:
#   user_s  sys_s  wall_s  object
# Use with a fresh build folder and no ccache:
#   VEXDSP_COMPILE_LOG=$PWD/times.log cmake -S . -B build-t -G Ninja \
#     -DVEXDSP_TESTS=ON -DVEXDSP_TEST_PCH=ON \
#     -DCMAKE_C_COMPILER_LAUNCHER=$PWD/tools/dev/compile-time.sh \
#     -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/tools/dev/compile-time.sh
#   VEXDSP_COMPILE_LOG=$PWD/times.log cmake --build build-t -j2
#   sort -k1,1gr times.log | head   # user CPU, slowest first
# (The tests' precompiled header is off by default behind any launcher, as
# ccache would not cache its users; -DVEXDSP_TEST_PCH=ON keeps it on.)
set -u
out=unknown
prev=
for a in "$@"; do
  [ "$prev" = -o ] && out=$a
  prev=$a
done
if [ -z "${VEXDSP_COMPILE_LOG:-}" ]; then
  exec "$@"
fi
exec /usr/bin/time -a -o "$VEXDSP_COMPILE_LOG" -f "%U %S %e $out" "$@"
