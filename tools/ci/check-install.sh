#!/usr/bin/env bash
# Installs the built library into a scratch prefix and links two tiny hosts
# against the installed copy: one through pkg-config, one through
# find_package(vexdsp). Usage: check-install.sh BUILD_DIR WORK_DIR
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    echo "usage: check-install.sh BUILD_DIR WORK_DIR"; exit 0
fi
if [ $# -ne 2 ]; then
    echo "usage: check-install.sh BUILD_DIR WORK_DIR" >&2; exit 2
fi
set -euo pipefail
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

cat > "$work/host.c" <<'C'
#include <stdio.h>
#include <vexdsp.h>
int main(void) {
    Eng* g = eng_create(8000, 64);
    float out[128];
    if (!g) return 1;
    eng_render(g, out);
    printf("vexdsp %d ok\n", vexdsp_version());
    return 0;
}
C

libdir=$(find "$prefix" -name 'vexdsp.pc' -printf '%h\n' | head -n1)
export PKG_CONFIG_PATH="$libdir"
# shellcheck disable=SC2046
cc -o "$work/host_pc" "$work/host.c" $(pkg-config --cflags --libs vexdsp)
LD_LIBRARY_PATH="$(dirname "$libdir")" "$work/host_pc"

mkdir -p "$work/proj"
cp "$work/host.c" "$work/proj/host.c"
cat > "$work/proj/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(host C)
find_package(vexdsp 1 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE vexdsp::vexdsp)
CM
cmake -S "$work/proj" -B "$work/proj/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/proj/build" >/dev/null
LD_LIBRARY_PATH="$(dirname "$libdir")" "$work/proj/build/host"

# The installed deck starts from any prefix on its own: no LD_LIBRARY_PATH,
# and it loads the installed library, also after the tree has moved.
deck="$prefix/bin/vexdeck"
if [ -x "$deck" ]; then
    env -u LD_LIBRARY_PATH "$deck" --help | grep -q '^usage: vexdeck' \
        || { echo "FAILED: the installed vexdeck does not start" >&2; exit 1; }
    moved="$work/moved"
    mv "$prefix" "$moved"
    deck="$moved/bin/vexdeck"
    lib=$(env -u LD_LIBRARY_PATH ldd "$deck" | awk '$1 ~ /^libvexdsp\.so/ { print $3 }')
    case "$lib" in
        "$moved"/*) ;;
        *) echo "FAILED: the moved vexdeck loads '$lib', not the library beside it" >&2; exit 1 ;;
    esac
    (cd "$work" && env -u LD_LIBRARY_PATH "$deck" render --demo -o demo.wav) | grep -q 'loudness' \
        || { echo "FAILED: the moved vexdeck did not render the demo" >&2; exit 1; }
    echo "installed vexdeck ok"
fi
