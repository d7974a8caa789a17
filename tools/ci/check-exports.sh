#!/usr/bin/env bash
# Compares the functions a built library exports with the documented list.
# Usage: check-exports.sh LIBRARY LIST [LIST...]  (the lists are joined)
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    echo "usage: check-exports.sh LIBRARY LIST [LIST...]"; exit 0
fi
if [ $# -lt 2 ]; then
    echo "usage: check-exports.sh LIBRARY LIST [LIST...]" >&2; exit 2
fi
set -euo pipefail
lib=$1
shift
list="$*"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort)
expected=$(cat "$@" | grep -v '^#' | sed '/^$/d' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported functions of $lib differ from $list:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports of $(basename "$lib") match $list ($(echo "$actual" | wc -l) functions)"
