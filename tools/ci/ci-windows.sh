#!/usr/bin/env bash
# Cross-builds the Windows deliverable vexdsp_x64.dll with mingw-w64, checks
# its import and export tables, and runs the host program and the portable
# tests under wine. Extra arguments go to the CMake configure step.
# Build directory: $VEXDSP_WIN_BUILD (default build-win); VEXDSP_WINDOWS=0
# skips the whole step, as it skips installing the cross compiler and wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${VEXDSP_WINDOWS:-1}" != 1 ]; then
  echo "ci-windows: skipped (VEXDSP_WINDOWS=${VEXDSP_WINDOWS})"
  exit 0
fi
start=$SECONDS
build=${VEXDSP_WIN_BUILD:-build-win}
triple=x86_64-w64-mingw32

for tool in "$triple-g++-posix" "$triple-objdump" wine wineserver; do
  command -v "$tool" >/dev/null || {
    echo "ci-windows: $tool not found (tools/install-deps.sh installs it)" >&2
    exit 1
  }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DVEXDSP_WERROR=ON "$@"
cmake --build "$build" --parallel "${VEXDSP_JOBS:-2}"

dll="$build/bin/vexdsp_x64.dll"
[ -f "$dll" ] || { echo "ci-windows: $dll was not built" >&2; exit 1; }
dump=$("$triple-objdump" -p "$dll")
grep -q 'file format pei-x86-64' <<<"$dump" || {
  echo "ci-windows: $dll is not a Windows x64 DLL" >&2
  exit 1
}

# Imports: system DLLs only. A compiler runtime DLL (libstdc++-6.dll,
# libgcc_s_seh-1.dll, libwinpthread-1.dll) would be missing on a user's machine.
imports=$(awk '/DLL Name:/ {print $3}' <<<"$dump" | sort -u)
bad=$(grep -viE '^(kernel32|msvcrt|ntdll|advapi32|user32|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$' \
      <<<"$imports" || true)
if [ -n "$bad" ]; then
  echo "ci-windows: $dll imports non-system DLLs:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "imports of vexdsp_x64.dll: $(echo $imports)"

# Exports: exactly the functions common to both builds.
actual=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
         awk '/^\t\[/ {print $NF}' | sort)
expected=$(grep -v '^#' tools/ci/exports.txt | sed '/^$/d' | sort)
if [ "$actual" != "$expected" ]; then
  echo "ci-windows: exported functions of $dll differ from tools/ci/exports.txt:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "exports of vexdsp_x64.dll match exports.txt ($(echo "$actual" | wc -l) functions)"

# Wine: a private prefix inside the build directory and a persistent server.
# Without one, every wine start launches a server that lingers a few seconds
# holding ctest's output pipe, which makes each test take seconds. The
# server and the helpers the warm-up starts must not hold any of our pipes.
WINEPREFIX="$(cd "$build" && pwd)/wineprefix"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
stop_wine() { wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; }
trap stop_wine EXIT
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >/dev/null 2>&1

echo "--- host program under wine"
wine "$build/bin/vexdsp_win_host.exe" 48000 256 3 </dev/null | tr -d '\r'

echo "--- portable tests under wine"
ctest --test-dir "$build" --output-on-failure -j2 </dev/null

stop_wine
trap - EXIT
echo "ci-windows: done in $((SECONDS - start)) s"
